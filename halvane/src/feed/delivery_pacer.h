// The feed's pace when queue time is on: after the units the engine handed over ahead of
// time, the worker waits about as long as the video they carried lasts, so that a viewer
// reads at the stream's rate. Pure arithmetic over the video's decode times (100 ns);
// the worker does the waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace halvane {

class DeliveryPacer {
 public:
  // After a delivered unit, `video_time` being the newest video's decode time: the wait
  // that is due now, if any.
  std::optional<std::chrono::milliseconds> Step(int64_t video_time);
  // A viewer that many engine ticks behind catches up without waiting.
  static bool CatchingUp(int64_t queued_ticks);

 private:
  static constexpr int64_t kTicksPerMs = 10000;
  static constexpr int64_t kFirstThresholdMs = 5000;
  static constexpr int64_t kThresholdMs = 10;
  static constexpr int64_t kMaxWaitMs = 100;
  static constexpr int64_t kCatchUpSpanMs = 5000;

  int64_t base_ = 0;
  int64_t remainder_ = 0;
  int64_t threshold_ms_ = kFirstThresholdMs;
};

}  // namespace halvane
