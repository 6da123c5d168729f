// A router endpoint for tests: registers under a name and keeps every message that
// reaches it, so a test reads what a component sent instead of guessing.
//
// The handler that the router's workers call is a final member, not a base: tests may
// derive from RecordingEndpoint, and a derived part's destruction would otherwise change
// the handler's vtable while a worker still delivers to it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/message_handler.h"
#include "core/message_router.h"
#include "msg/message.h"
#include "testing/process.h"

namespace vesk::test {

class RecordingEndpoint {
 public:
  explicit RecordingEndpoint(std::string name) : name_(std::move(name)) {
    MessageRouter::GetInstance()->Register(&inbox_, name_);
  }
  RecordingEndpoint(const RecordingEndpoint&) = delete;
  RecordingEndpoint& operator=(const RecordingEndpoint&) = delete;
  ~RecordingEndpoint() {
    MessageRouter::GetInstance()->Unregister(name_);
    inbox_.Stop();
  }
  std::vector<Message> Received() const {
    std::lock_guard guard(inbox_.lock);
    return inbox_.received;
  }
  size_t Count() const {
    std::lock_guard guard(inbox_.lock);
    return inbox_.received.size();
  }
  // True once at least `count` messages arrived within `timeout`.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    return testsupport::WaitUntil([&] { return Count() >= count; }, timeout);
  }

 private:
  struct Inbox final : MessageHandler {
    Inbox() : MessageHandler(1) {}
    ~Inbox() override { StopQueue(); }
    void OnMessage(Message message) override {
      std::lock_guard guard(lock);
      received.push_back(std::move(message));
    }
    void Stop() { StopQueue(); }
    mutable std::mutex lock;
    std::vector<Message> received;
  };

  const std::string name_;
  Inbox inbox_;
};

}  // namespace vesk::test
