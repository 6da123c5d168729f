// vesk::EngineLink: what a coordinator needs of the engine bridge, and nothing more: the
// live subscription of its stream, the media requests answered through the bridge, the
// segment announcements, the buffer record of a direct download and the "hls" settings
// of the agent's media-origin client. The bridge implements it (tests use a fake). The
// bridge owns the registry: it hands each reply to the registered coordinator with its
// registry mutex held, and a coordinator's destructor unregisters under that mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "chunk/chunk.h"
#include "server/fennlive_server.h"

namespace vesk {

class Coordinator;

// One engine subscription of a live channel; released (the engine ends it) on destruction.
class EngineSubscription {
 public:
  virtual ~EngineSubscription() = default;
  // The segment of `index`, waiting up to `timeout_ms` for it; null when none came.
  virtual std::unique_ptr<Chunk> GetSegment(uint32_t index, uint32_t timeout_ms) = 0;
};

class EngineLink {
 public:
  virtual ~EngineLink() = default;

  // Opens the engine subscription of the live channel `channel` (the engine makes the
  // channel for `path` when new); null when the engine refused or the bridge already
  // holds as many channels as it allows.
  virtual std::unique_ptr<EngineSubscription> Subscribe(std::string_view path, std::string_view channel) = 0;
  // Posts a media request (1000) or, when `update`, a media update request (1003).
  virtual void RequestMedia(std::string_view domain, std::string_view path, std::string_view channel,
                            bool update) = 0;
  // The engine's first index of a channel (a coordinator gives it the media sequence of
  // the first playlist it parses for a new subscription).
  virtual void InitializeStartIndex(std::string_view channel, uint32_t index) = 0;
  // Announces one segment: no checksum yet, size 0, not origin-only.
  virtual void AddContext(std::string_view channel, uint32_t index, std::string_view name, std::string_view checksum,
                          std::string_view origin, uint32_t duration_us) = 0;
  // The record of a segment a coordinator downloaded itself.
  virtual void SendBufferLog(std::string_view channel, uint32_t index, uint32_t size) = 0;

  // The registry of coordinators that replies are handed to. An existing id stays.
  virtual void RegisterCoordinator(Coordinator* coordinator, const std::string& id) = 0;
  // Removes the entry of `id` only when it is `coordinator`'s: a refused coordinator
  // (another held the id) must not take the entry of the one registered after it.
  virtual void UnregisterCoordinator(Coordinator* coordinator, const std::string& id) = 0;

  // The live "hls" settings of the agent's media-origin client.
  virtual OriginStreamConfig HlsSettings() const = 0;
};

}  // namespace vesk
