// vesk::MessageRouter: the process-wide post office. Endpoints register under a name;
// posted messages go through the router's own queue and are pushed into the queue of the
// handler registered under the message's receiver name. Messages for names that no handler
// registered are dropped without report. The router keeps no order between messages.
//
// The router does not own handlers: each registers itself and must unregister before it
// is destroyed. Once Unregister returns, no message reaches that handler's queue any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/tasker.h"
#include "msg/message.h"

namespace vesk {

class MessageHandler;

class MessageRouter {
 public:
  // The router, created on first use. Holders keep it alive across a concurrent Release;
  // posting to a released router drops the message.
  static std::shared_ptr<MessageRouter> GetInstance();
  // Ends the current router: its queue delivers what was already posted, later posts are
  // dropped. The next GetInstance creates a fresh, empty router.
  static void Release();

  // Answers false when the name is already taken (the earlier handler keeps it).
  bool Register(MessageHandler* handler, std::string_view name);
  // Answers false when the name was not registered.
  bool Unregister(std::string_view name);
  // Queues the message for dispatch and returns at once. Any thread may post.
  void Post(Message message);
  // Waits until as many messages have been dispatched (handed to their handler's queue or
  // dropped) as had been posted when it was called, at most `bound`; false when the bound
  // ran out. An endpoint's release uses it so that what was posted to it just before (a
  // peer's unregistration on the way out) still arrives.
  bool WaitDispatched(std::chrono::milliseconds bound);

  MessageRouter(const MessageRouter&) = delete;
  MessageRouter& operator=(const MessageRouter&) = delete;
  ~MessageRouter();

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  MessageRouter();
  void Dispatch(Message message);

  std::unordered_map<std::string, MessageHandler*, NameHash, std::equal_to<>> endpoints_;
  std::shared_mutex endpoints_lock_;
  std::mutex dispatch_count_lock_;
  std::condition_variable dispatched_wake_;
  uint64_t posted_ = 0;      // under dispatch_count_lock_
  uint64_t dispatched_ = 0;  // likewise
  bool stopped_ = false;     // likewise: nothing more is dispatched
  // Last member: its workers start once the table exists and stop before it goes.
  Tasker<Message> queue_;
};

}  // namespace vesk
