/*
 * Turns segment durations into expected playback times by adding them up from an anchor index. A
 * new anchor or a new duration restarts the sum at its index and runs on until a duration or time
 * is missing. An index the chain has not reached gets an estimate, which is stored and later
 * overwritten if the chain arrives there.
 */
#include "download_controller/playback_timetable.h"

#include <chrono>
#include <cstdint>
#include <iterator>

namespace vesk {

PlaybackTimetable::PlaybackTimetable(Clock clock) : clock_(std::move(clock)) {}

int64_t PlaybackTimetable::Now() const {
  return clock_ ? clock_() : wex::SteadyNowNs();
}

void PlaybackTimetable::Initialize(uint32_t start) {
  std::lock_guard guard(mutex_);
  first_index_ = start;
  // Written before the entries below start are erased, so the chain has its first time. With 2 s
  // durations for 5 and 6 and an anchor at 5, index 6 gets now + 2 s and 7 gets now + 4 s.
  playback_times_[start] = Now();
  durations_.erase(durations_.begin(), durations_.lower_bound(start));
  playback_times_.erase(playback_times_.begin(), playback_times_.lower_bound(start));
  for (uint32_t i = start; Advance(i); ++i) {
  }
  Trim();
}

bool PlaybackTimetable::AddDuration(uint32_t index, uint32_t duration_us) {
  return durations_.emplace(index, duration_us).second;
}

bool PlaybackTimetable::Advance(uint32_t index) {
  // The next index would wrap to 0.
  if (index == UINT32_MAX) return false;
  auto duration = durations_.find(index);
  auto time = playback_times_.find(index);
  if (duration == durations_.end() || time == playback_times_.end()) return false;
  const int64_t step = static_cast<int64_t>(duration->second) * 1000;
  playback_times_[index + 1] = time->second > INT64_MAX - step ? INT64_MAX : time->second + step;
  return true;
}

int64_t PlaybackTimetable::GetPlaybackTime(uint32_t index) {
  const int64_t now = Now();
  // A provisional entry that gives the iterator a place to step back from, and the final answer
  // when there is no earlier time or no duration.
  playback_times_[index] = now;
  auto it = playback_times_.find(index);
  if (it == playback_times_.begin() || durations_.empty()) return now;
  auto earlier = std::prev(it);
  // Summed and multiplied wide: long gaps or long segments must not wrap to an earlier
  // time. Beyond the clock's range the estimate stays at its end.
  uint64_t sum = 0;
  for (const auto& [i, d] : durations_) sum += d;
  const unsigned __int128 average = sum / durations_.size();
  const unsigned __int128 gap = static_cast<uint64_t>(index) - earlier->first;
  // With index 10 at 1000000000 ns, a mean of 2000000 µs and index 13 asked for, the gap is 3 and
  // the estimate 7000000000 ns.
  const __int128 wide = static_cast<__int128>(earlier->second) + static_cast<__int128>(average * gap * 1000);
  const int64_t estimate = wide > INT64_MAX ? INT64_MAX : static_cast<int64_t>(wide);
  it->second = estimate;
  return estimate;
}

void PlaybackTimetable::Trim() {
  while (durations_.size() > kMaxEntries) durations_.erase(durations_.begin());
  while (playback_times_.size() > kMaxEntries) playback_times_.erase(playback_times_.begin());
}

std::optional<int64_t> PlaybackTimetable::StoredTime(uint32_t index) const {
  auto it = playback_times_.find(index);
  if (it == playback_times_.end()) return std::nullopt;
  return it->second;
}

void PlaybackTimetable::OnSegmentDispatched(uint32_t index, uint32_t duration_us) {
  std::lock_guard guard(mutex_);
  // Segments before the anchor are already behind playback, and a repeated duration changes
  // nothing, so neither restarts the chain.
  if (index < first_index_ || !AddDuration(index, duration_us)) return;
  for (uint32_t i = index; Advance(i); ++i) {
  }
  Trim();
}

int64_t PlaybackTimetable::ExpectedTime(uint32_t index) {
  std::lock_guard guard(mutex_);
  if (auto stored = StoredTime(index)) return *stored;
  return GetPlaybackTime(index);
}

}  // namespace vesk
