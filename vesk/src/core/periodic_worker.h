// vesk::PeriodicWorker: runs one callback again and again on a background thread, with a
// pause between runs, until stopped. The pause is either fixed at Start (a fixed delay
// counted from the end of each run) or read from a setting before every run (a fixed rate:
// time a cycle overran is taken off the next wait). The owner chooses whether the callback
// runs once more when the worker stops.
//
// The callback runs with the worker's lock held, so Stop from another thread waits for a
// running callback. Stop from inside the callback only flags the stop (it cannot wait for
// itself); the worker must not be destroyed from inside its own callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace vesk {

class PeriodicWorker {
 public:
  using Callback = std::function<void()>;

  // skip_final_run false: the callback runs once more when the worker stops.
  PeriodicWorker(Callback callback, bool skip_final_run);
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;
  ~PeriodicWorker();

  // Reading start: the interval (ms) is read from *interval_ms before every run; the loop
  // ends without a final run once it reads 0. Does nothing when the setting is 0 (or null).
  // The setting is a single aligned word that configuration code may change at any time.
  void Start(const uint32_t* interval_ms);
  // Fixed start: `interval` after the end of each run. 0 runs the callback back to back.
  // When a task of this worker still runs, it simply goes on.
  void Start(std::chrono::milliseconds interval);
  // Wakes the task and waits for it to end (final run included, when enabled).
  void Stop();

  // True from Start until the task ended (stopped, or its setting read 0).
  bool IsRunning() const { return running_.load(); }

  // One step of the fixed-rate schedule: the correction after a cycle that took `elapsed`
  // against the interval `interval` (a cycle of two intervals or more restarts afresh).
  static std::chrono::nanoseconds NextCorrection(std::chrono::nanoseconds correction,
                                                 std::chrono::nanoseconds elapsed,
                                                 std::chrono::nanoseconds interval);

 private:
  void StartTask(bool reading, std::chrono::milliseconds interval);
  void FixedLoop(std::chrono::milliseconds interval);
  void ReadingLoop();
  // Runs the callback; the lock is held. Errors stay here.
  void RunCallback();
  uint32_t ReadSetting() const;

  const bool skip_final_run_;
  const Callback callback_;
  std::atomic<const uint32_t*> interval_source_{nullptr};
  bool stopped_ = true;  // guarded by lock_
  std::mutex lock_;
  std::condition_variable wake_;

  std::atomic<bool> running_{false};  // written under lock_
  std::atomic<std::thread::id> task_id_{};
  std::thread task_;
  std::mutex control_;  // serialises Start and Stop around task_
};

}  // namespace vesk
