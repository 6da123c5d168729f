#include "core/periodic_worker.h"

#include <exception>
#include <system_error>
#include <utility>

#include "core/tasker.h"

namespace vesk {

using Clock = std::chrono::steady_clock;

PeriodicWorker::PeriodicWorker(Callback callback, bool skip_final_run)
    : skip_final_run_(skip_final_run), callback_(std::move(callback)) {}

PeriodicWorker::~PeriodicWorker() { Stop(); }

std::chrono::nanoseconds PeriodicWorker::NextCorrection(std::chrono::nanoseconds correction,
                                                        std::chrono::nanoseconds elapsed,
                                                        std::chrono::nanoseconds interval) {
  if (elapsed < 2 * interval) return correction + (elapsed - interval);
  return std::chrono::nanoseconds::zero();
}

uint32_t PeriodicWorker::ReadSetting() const {
  const uint32_t* source = interval_source_.load();
  if (source == nullptr) return 0;
  // The configuration code writes the word while we run; read it as one atomic word.
  return __atomic_load_n(source, __ATOMIC_RELAXED);
}

void PeriodicWorker::Start(const uint32_t* interval_ms) {
  if (interval_ms == nullptr || __atomic_load_n(interval_ms, __ATOMIC_RELAXED) == 0) return;
  std::lock_guard control(control_);
  {
    std::lock_guard guard(lock_);
    interval_source_.store(interval_ms);
  }
  StartTask(true, std::chrono::milliseconds::zero());
}

void PeriodicWorker::Start(std::chrono::milliseconds interval) {
  std::lock_guard control(control_);
  StartTask(false, interval);
}

void PeriodicWorker::StartTask(bool reading, std::chrono::milliseconds interval) {
  // control_ is held.
  {
    std::lock_guard guard(lock_);
    stopped_ = false;
    if (running_.load()) return;  // the running task goes on
    running_.store(true);
  }
  if (task_.joinable()) task_.join();  // an earlier task that has ended
  try {
    if (reading) {
      task_ = std::thread([this] { ReadingLoop(); });
    } else {
      task_ = std::thread([this, interval] { FixedLoop(interval); });
    }
  } catch (const std::system_error&) {
    // No thread to be had: not running, so that a later Start tries again.
    running_.store(false);
    detail::ReportCallbackError("periodic worker start", std::current_exception());
  }
}

void PeriodicWorker::Stop() {
  if (task_id_.load() == std::this_thread::get_id()) {
    // Called from the callback, which holds lock_: flag it, the loop ends after the call.
    stopped_ = true;
    return;
  }
  std::lock_guard control(control_);
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
  }
  wake_.notify_all();
  if (task_.joinable()) task_.join();
}

void PeriodicWorker::RunCallback() {
  try {
    callback_();
  } catch (...) {
    detail::ReportCallbackError("periodic worker", std::current_exception());
  }
}

void PeriodicWorker::FixedLoop(std::chrono::milliseconds interval) {
  std::unique_lock guard(lock_);
  task_id_.store(std::this_thread::get_id());
  for (;;) {
    const auto deadline = Clock::now() + interval;
    if (stopped_) break;
    wake_.wait_until(guard, deadline, [this] { return stopped_; });
    if (stopped_) break;
    RunCallback();
    // Let a waiting Stop in before the next cycle.
    guard.unlock();
    guard.lock();
  }
  if (!skip_final_run_) RunCallback();
  task_id_.store(std::thread::id());
  running_.store(false);
}

void PeriodicWorker::ReadingLoop() {
  task_id_.store(std::this_thread::get_id());
  std::chrono::nanoseconds correction{0};
  std::unique_lock guard(lock_, std::defer_lock);
  for (;;) {
    const auto t0 = Clock::now();
    guard.lock();
    // Read under the lock so that a Start that found this task running is never lost.
    const uint32_t interval_ms = ReadSetting();
    if (interval_ms == 0) break;  // the setting was switched off: no final run
    const std::chrono::nanoseconds interval = std::chrono::milliseconds(interval_ms);
    const auto wait = interval - correction;
    if (!stopped_ && wait > std::chrono::nanoseconds::zero()) {
      wake_.wait_for(guard, wait, [this] { return stopped_; });
    }
    if (stopped_) {
      if (!skip_final_run_) RunCallback();
      break;
    }
    RunCallback();
    guard.unlock();
    correction = NextCorrection(correction, Clock::now() - t0, interval);
  }
  // lock_ is held here on both ways out.
  task_id_.store(std::thread::id());
  running_.store(false);
}

}  // namespace vesk
