#include "core/message_handler.h"

#include <utility>

namespace vesk {

MessageHandler::MessageHandler(uint32_t lanes)
    : queue_([this](Message message) { Deliver(std::move(message)); }, lanes) {}

MessageHandler::~MessageHandler() {
  // A derived class that did not stop its queue has already been destroyed at this point;
  // whatever is still queued is dropped rather than handed to a pure virtual.
  deliverable_.store(false);
  queue_.Stop();
}

void MessageHandler::Deliver(Message message) {
  if (!deliverable_.load()) return;
  OnMessage(std::move(message));
}

}  // namespace vesk
