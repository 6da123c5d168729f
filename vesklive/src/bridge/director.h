// vesk::DirectorBase: what the bridge knows of one media service: how to ask the agent's
// media-origin client for a playlist, where the engine starts a channel, and the
// defaults of the service's channels. vesk::FennLiveDirector is the live HLS service's.
// The bridge owns its directors; each shares the engine with it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/engine_api.h"
#include "msg/message.h"

namespace vesk {

inline constexpr std::string_view kMainEndpointName = "Main";

// The media request the bridge posts to the agent's media-origin client: from "Main" to
// "FennLive Server", id 1000 or 1003, arguments channel, path, origin domain and the
// engine's version text, all text.
Message MediaRequestMessage(uint16_t id, std::string_view channel, std::string_view path, std::string_view domain,
                            std::string_view version);

class DirectorBase {
 public:
  explicit DirectorBase(std::shared_ptr<EngineApi> engine) : engine_(std::move(engine)) {}
  virtual ~DirectorBase() = default;

  virtual void RequestMedia(std::string_view domain, std::string_view path, std::string_view channel) = 0;
  virtual void RequestMediaUpdate(std::string_view domain, std::string_view path, std::string_view channel) = 0;
  // The engine's first index of a channel, from the first playlist its coordinator parsed.
  virtual void InitializeStartIndex(std::string_view channel, uint32_t index) = 0;
  // Called with the body of an update reply (1003).
  virtual void OnMediaUpdate(std::string_view channel, std::span<const uint8_t> body) = 0;
  // The default channel id and the channel kind of a path.
  virtual std::pair<std::string, ServiceType> GetServiceInfo(std::string_view path) = 0;

 protected:
  std::shared_ptr<EngineApi> engine_;
};

class FennLiveDirector : public DirectorBase {
 public:
  // Posts go to `post` (the agent's router by default).
  using Poster = std::function<void(Message)>;
  explicit FennLiveDirector(std::shared_ptr<EngineApi> engine, Poster post = {});

  void RequestMedia(std::string_view domain, std::string_view path, std::string_view channel) override;
  void RequestMediaUpdate(std::string_view domain, std::string_view path, std::string_view channel) override;
  void InitializeStartIndex(std::string_view channel, uint32_t index) override;
  void OnMediaUpdate(std::string_view, std::span<const uint8_t>) override {}
  std::pair<std::string, ServiceType> GetServiceInfo(std::string_view) override { return {"", ServiceType::kLive}; }

 private:
  void Post(uint16_t id, std::string_view domain, std::string_view path, std::string_view channel);
  Poster post_;
};

}  // namespace vesk
