/*
 * Turns the advance of video decode time since the last due wait into a sleep length: the first
 * wait falls due only beyond 5000 ms of video, later ones beyond 10 ms, and none exceeds 100 ms.
 */
#include "feed/delivery_pacer.h"

#include <algorithm>
#include <cmath>

namespace halvane {

std::optional<std::chrono::milliseconds> DeliveryPacer::Step(int64_t video_time) {
  if (base_ == 0) {
    base_ = video_time;
    return std::nullopt;
  }
  const int64_t delta = video_time - base_;
  remainder_ += delta % kTicksPerMs;
  int64_t elapsed_ms = static_cast<int64_t>(std::floor(static_cast<double>(delta) / kTicksPerMs));
  if (remainder_ >= kTicksPerMs) {
    elapsed_ms += 1;
    remainder_ %= kTicksPerMs;
  }
  if (elapsed_ms <= threshold_ms_) return std::nullopt;
  threshold_ms_ = kThresholdMs;
  base_ = video_time;
  return std::chrono::milliseconds(std::min(elapsed_ms, kMaxWaitMs));
}

bool DeliveryPacer::CatchingUp(int64_t queued_ticks) { return queued_ticks / kTicksPerMs >= kCatchUpSpanMs; }

}  // namespace halvane
