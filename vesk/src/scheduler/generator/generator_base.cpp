/*
 * Stamps a message with the scheduler as sender and the channel as receiver, appends the target
 * peer and moves it into the router.
 */
#include "scheduler/generator/generator_base.h"

#include <utility>

#include "core/message_router.h"
#include "peer/peer_message.h"

namespace vesk {

void GeneratorBase::Post(Message message, const std::string& peer_id) const {
  message.from = std::string(kSchedulerName);
  message.to = std::string(channel_id_);
  AppendTargetPeer(message, peer_id);
  MessageRouter::GetInstance()->Post(std::move(message));
}

}  // namespace vesk
