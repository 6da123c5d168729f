// vesk::HLSCoordinator: the coordinator of one live HLS stream. A playlist request
// refreshes the origin playlist through the engine bridge (waiting up to meta_timeout)
// or, while the bridge has never answered, by a direct HTTPS GET; rewrites it with
// CHLSPlaylist; and announces each new entry to the engine under its media sequence
// number. A segment request reads the engine subscription (up to segment_timeout) and
// falls back to a direct HTTPS GET. The server owns it by shared ownership.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "coordinator/coordinator.h"
#include "engine_link.h"
#include "playlist/hls_playlist.h"
#include "wex/steady_clock.h"

namespace vesk {

class HLSCoordinator : public Coordinator {
 public:
  // Nanoseconds of a steady clock.
  using Clock = wex::SteadyClock;

  // Registers with the bridge under `id` (the stream key).
  HLSCoordinator(std::string id, std::shared_ptr<EngineLink> link, Clock clock = {});
  ~HLSCoordinator() override;

  void OnResponse(std::string_view body) override;
  void OnFailed() override;
  void SetLocation(std::string location, std::string playlist_name) override;
  PlaylistResult GetPlaylist() override;
  std::string GetChunk(std::string_view stripped_path) override;
  bool IsExpired() const override;

  // The HTTPS fallback for one segment; empty unless the origin answered 200.
  std::string GetChunkByHTTPLIB(std::string_view stripped_path, uint32_t index);
  void Touch();

  const std::string& id() const { return id_; }
  // Segment indexes announced so far, by name (for tests and the record).
  std::optional<uint32_t> AnnouncedIndex(std::string_view name) const;

 private:
  void UpdateMetadata(std::unique_lock<std::shared_mutex>& lock, const OriginStreamConfig& settings);
  std::optional<std::string> PostProcessMetadata(const OriginStreamConfig& settings);
  std::optional<uint32_t> FindIndexLocked(std::string_view name) const;

  const std::string id_;
  std::shared_ptr<EngineLink> link_;
  Clock clock_;

  mutable std::shared_mutex lock_;
  std::condition_variable_any signal_;
  std::unique_ptr<EngineSubscription> subscriber_;
  std::string location_;
  std::string playlist_name_;
  std::string body_;
  std::string rewritten_;
  bool ready_ = false;
  bool ok_ = false;
  int64_t last_touch_ns_ = 0;

  CHLSPlaylist playlist_;
  // Announced segments by media sequence number, trimmed from the oldest; the same
  // table maps a requested name to its engine index.
  std::map<int64_t, std::string> announced_;
};

}  // namespace vesk
