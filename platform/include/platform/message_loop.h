// A program's message loop: timers, window messages from other processes, tasks posted
// from other threads and the termination signals all run on the one thread that calls
// Run, as the host programs' window procedures expect.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/window_message.h"

namespace platform {

// Periodic timers by id; pure state over a millisecond clock value.
class TimerQueue {
 public:
  // Starts the timer, or restarts it with the new period when the id runs already.
  void Set(uint32_t id, uint32_t period_ms, uint64_t now_ms);
  void Kill(uint32_t id);
  bool Has(uint32_t id) const { return timers_.count(id) != 0; }
  std::optional<uint64_t> NextDue() const;
  // Ids due at `now_ms`, each once (a timer that missed several periods fires once),
  // in due order; their next due time moves one period past now.
  std::vector<uint32_t> TakeDue(uint64_t now_ms);

 private:
  struct Timer {
    uint32_t period_ms;
    uint64_t due_ms;
  };
  std::map<uint32_t, Timer> timers_;
};

uint64_t MonotonicMs();

class MessageLoop {
 public:
  using MessageHandler = std::function<int64_t(const WindowMessage&)>;
  using TimerHandler = std::function<void(uint32_t id)>;

  // `endpoint` (may be null) is the window whose messages this loop serves.
  explicit MessageLoop(WindowEndpoint* endpoint = nullptr);
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  void SetMessageHandler(MessageHandler handler) { on_message_ = std::move(handler); }
  void SetTimerHandler(TimerHandler handler) { on_timer_ = std::move(handler); }
  // SIGTERM and SIGINT run `on_signal` on the loop thread (one loop per process).
  void HandleTerminationSignals(std::function<void()> on_signal);

  // Loop thread only.
  void SetTimer(uint32_t id, uint32_t period_ms);
  void KillTimer(uint32_t id);
  void Quit(int exit_code);

  // Any thread.
  void Post(std::function<void()> task);

  // Runs until Quit; answers the exit code.
  int Run();

 private:
  struct Pending;
  void ServeConnection(int fd);
  void DrainWake();

  WindowEndpoint* endpoint_;
  int wake_fd_ = -1;
  MessageHandler on_message_;
  TimerHandler on_timer_;
  std::function<void()> on_signal_;
  TimerQueue timers_;
  std::mutex tasks_mutex_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::pair<int, uint64_t>> connections_;  // fd, accepted at
  std::vector<uint8_t> record_;  // one record's room, made once: most connections carry none
  bool quit_ = false;
  int exit_code_ = 0;
};

}  // namespace platform
