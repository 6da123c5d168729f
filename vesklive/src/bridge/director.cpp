/*
 * Turns the bridge's media calls into messages for the origin client and hands start indexes
 * directly to the engine. First requests and updates share one path and differ only in the message
 * id.
 */
#include "bridge/director.h"

#include "core/logger.h"
#include "core/message_router.h"
#include "server/config_server.h"
#include "server/fennlive_server.h"

namespace vesk {

Message MediaRequestMessage(uint16_t id, std::string_view channel, std::string_view path, std::string_view domain,
                            std::string_view version) {
  // The receiver reads the arguments by position, so this order is fixed: channel, path, domain,
  // version. The directors' own calls take the domain first.
  Message message(id);
  message.from = kMainEndpointName;
  message.to = kFennLiveServerName;
  message.Append<std::string>(channel);
  message.Append<std::string>(path);
  message.Append<std::string>(domain);
  message.Append<std::string>(version);
  return message;
}

FennLiveDirector::FennLiveDirector(std::shared_ptr<EngineApi> engine, Poster post)
    : DirectorBase(std::move(engine)), post_(std::move(post)) {
  // The router is looked up at each post, not when the director is made.
  if (!post_) post_ = [](Message message) { MessageRouter::GetInstance()->Post(std::move(message)); };
}

void FennLiveDirector::RequestMedia(std::string_view domain, std::string_view path, std::string_view channel) {
  Post(kMediaRequest, domain, path, channel);
}

void FennLiveDirector::RequestMediaUpdate(std::string_view domain, std::string_view path, std::string_view channel) {
  Post(kMediaUpdateRequest, domain, path, channel);
}

void FennLiveDirector::Post(uint16_t id, std::string_view domain, std::string_view path, std::string_view channel) {
  post_(MediaRequestMessage(id, channel, path, domain, ConfigServer::GetInstance().library_version_text.Get()));
}

void FennLiveDirector::InitializeStartIndex(std::string_view channel, uint32_t index) {
  VLOG_DEBUG << "[InitializeStartIndex] " << channel << " " << index;
  // The bridge makes its director even when it has no engine; the index is then dropped.
  if (engine_) engine_->InitializeStartIndex(channel, index);
}

}  // namespace vesk
