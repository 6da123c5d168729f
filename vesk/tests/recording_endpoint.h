// A router endpoint for tests: registers under a name and keeps every message that
// reaches it, so a test reads what a component sent instead of guessing.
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

class RecordingEndpoint : public MessageHandler {
 public:
  explicit RecordingEndpoint(std::string name) : MessageHandler(1), name_(std::move(name)) {
    MessageRouter::GetInstance()->Register(this, name_);
  }
  ~RecordingEndpoint() override {
    MessageRouter::GetInstance()->Unregister(name_);
    StopQueue();
  }
  void OnMessage(Message message) override {
    std::lock_guard guard(lock_);
    received_.push_back(std::move(message));
  }
  std::vector<Message> Received() const {
    std::lock_guard guard(lock_);
    return received_;
  }
  size_t Count() const {
    std::lock_guard guard(lock_);
    return received_.size();
  }
  // True once at least `count` messages arrived within `timeout`.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    return testsupport::WaitUntil([&] { return Count() >= count; }, timeout);
  }

 private:
  const std::string name_;
  mutable std::mutex lock_;
  std::vector<Message> received_;
};

}  // namespace vesk::test
