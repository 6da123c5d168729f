/*
 * Send picks message id and receiver by handler kind, packs the record, posts it and leaves an
 * empty record behind. It takes no lock, so the handlers call it while holding their own.
 */
#include "statistic/statistic_handler.h"

#include <utility>

#include "core/message_router.h"
#include "msg/message.h"
#include "server/log_server.h"
#include "server/tracker_request.h"

namespace vesk {

StatisticHandler::StatisticHandler(Kind kind, ChannelConfig* channel, StatisticClock clock,
                                   nlohmann::json empty_record)
    : record_(std::move(empty_record)), channel_(channel), clock_(std::move(clock)), kind_(kind) {}

void StatisticHandler::Send() {
  Message message;
  switch (kind_) {
    case kContent:
      message.id = LogServer::kContent;
      message.to = "Log Server";
      break;
    case kSegment:
      message.id = record_.contains("count") ? LogServer::kSegments : LogServer::kSegment;
      message.to = "Log Server";
      break;
    case kPeer:
      message.id = kPeerStatistic;
      message.to = "Tracker";
      message.from = channel_->channel_id;
      break;
  }
  message.Append<Bytes>(nlohmann::json::to_msgpack(record_));
  // Appended after the record, as the tracker request expects the service id as the last argument.
  if (kind_ == kPeer) message.Append<uint8_t>(channel_->service_id);
  MessageRouter::GetInstance()->Post(std::move(message));
  // Keeping the kind lets peer documents go on collecting in an array.
  record_ = record_.is_array() ? nlohmann::json::array() : nlohmann::json::object();
}

}  // namespace vesk
