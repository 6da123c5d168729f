// vesk::MessageHandler: the base of every endpoint that receives router messages. It owns
// the endpoint's task queue, whose workers call OnMessage once per message.
//
// Lifecycle contract for derived classes: register with the router when ready to receive;
// in the release (at the latest in the derived destructor) unregister and then call
// StopQueue(), so that every message still queued is delivered while the object is whole.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/tasker.h"
#include "msg/message.h"

namespace vesk {

class MessageHandler {
 public:
  // `lanes`: 1 for the service clients; 0 means hardware threads clamped to 1..4.
  explicit MessageHandler(uint32_t lanes);
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;
  virtual ~MessageHandler();

  // Handles one message on a worker of this handler's queue. With several lanes calls
  // run concurrently.
  virtual void OnMessage(Message message) = 0;

  // Queues a message for OnMessage (the router's dispatch calls this).
  void Enqueue(Message message) { queue_.Push(std::move(message)); }

  uint32_t lane_count() const { return queue_.lane_count(); }

 protected:
  // Delivers what is queued and ends the workers; later calls return at once.
  void StopQueue() { queue_.Stop(); }

 private:
  void Deliver(Message message);

  // Cleared by the base destructor: a derived part that is already gone cannot be called.
  std::atomic<bool> deliverable_{true};
  Tasker<Message> queue_;
};

}  // namespace vesk
