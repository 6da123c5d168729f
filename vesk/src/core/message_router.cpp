#include "core/message_router.h"

#include <mutex>
#include <utility>

#include "core/logger.h"
#include "core/message_handler.h"

namespace vesk {
namespace {

// The one router and its lock. A plain pointer under a lock: libstdc++'s atomic shared_ptr
// orders its readers and writers in a way ThreadSanitizer cannot follow.
struct TheRouter {
  std::mutex lock;
  std::shared_ptr<MessageRouter> router;
};

TheRouter& Singleton() {
  static TheRouter instance;
  return instance;
}

}  // namespace

std::shared_ptr<MessageRouter> MessageRouter::GetInstance() {
  TheRouter& the = Singleton();
  std::lock_guard guard(the.lock);
  if (!the.router) the.router.reset(new MessageRouter());
  return the.router;
}

void MessageRouter::Release() {
  std::shared_ptr<MessageRouter> router;
  {
    TheRouter& the = Singleton();
    std::lock_guard guard(the.lock);
    router = std::move(the.router);
  }
  if (!router) return;
  VLOG_INFO << "[Release] Message Router";
  // Stop here rather than in the destructor: another holder may keep the object alive,
  // but it takes no more messages from this moment.
  router->queue_.Stop();
  {
    std::lock_guard guard(router->dispatch_count_lock_);
    router->stopped_ = true;
  }
  router->dispatched_wake_.notify_all();
}

MessageRouter::MessageRouter()
    : endpoints_(8), queue_([this](Message message) { Dispatch(std::move(message)); }, 0) {
  endpoints_.max_load_factor(1.0f);
  VLOG_INFO << "[Initialize] Message Router";
}

MessageRouter::~MessageRouter() { queue_.Stop(); }

bool MessageRouter::Register(MessageHandler* handler, std::string_view name) {
  if (handler == nullptr) return false;
  std::unique_lock guard(endpoints_lock_);
  return endpoints_.try_emplace(std::string(name), handler).second;
}

bool MessageRouter::Unregister(std::string_view name) {
  std::unique_lock guard(endpoints_lock_);
  auto it = endpoints_.find(name);
  if (it == endpoints_.end()) return false;
  endpoints_.erase(it);
  return true;
}

void MessageRouter::Post(Message message) {
  {
    std::lock_guard guard(dispatch_count_lock_);
    ++posted_;
  }
  queue_.Push(std::move(message));
}

bool MessageRouter::WaitDispatched(std::chrono::milliseconds bound) {
  std::unique_lock guard(dispatch_count_lock_);
  const uint64_t target = posted_;
  return dispatched_wake_.wait_for(guard, bound, [&] { return stopped_ || dispatched_ >= target; });
}

void MessageRouter::Dispatch(Message message) {
  {
    // The push happens under the shared lock, so Unregister (exclusive) cannot return while
    // a message is on its way into that handler's queue.
    std::shared_lock guard(endpoints_lock_);
    auto it = endpoints_.find(std::string_view(message.to));
    if (it != endpoints_.end()) it->second->Enqueue(std::move(message));  // else nobody: dropped
  }
  {
    std::lock_guard guard(dispatch_count_lock_);
    ++dispatched_;
  }
  dispatched_wake_.notify_all();
}

}  // namespace vesk
