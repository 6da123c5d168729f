// vesk::PlaybackTimetable: when the player is expected to need each segment of a live
// channel. Anchored at the segment playback starts with (or has just sought to), which
// is needed "now", and carried forward by the announced durations. The download
// controller owns one and derives from it how long it may still wait for peers.
//
// Times are steady-clock nanoseconds from the clock given at construction; durations
// are microseconds. Each map keeps at most kMaxEntries after a trim, smallest indexes
// dropped first. Initialize takes the mutex itself; every other operation expects the
// caller to hold mutex() (the controller takes its own lock first, never after).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "wex/steady_clock.h"

namespace vesk {

class PlaybackTimetable {
 public:
  using Clock = wex::SteadyClock;
  static constexpr size_t kMaxEntries = 10;

  // No clock: the steady clock.
  explicit PlaybackTimetable(Clock clock = {});
  virtual ~PlaybackTimetable() = default;

  // Anchors at `start`: its time is now; entries below it go; the chain is carried on.
  void Initialize(uint32_t start);

  std::mutex& mutex() { return mutex_; }

  // --- caller holds mutex() ---
  // Inserts the duration unless the index has one; whether it inserted.
  bool AddDuration(uint32_t index, uint32_t duration_us);
  // times[i + 1] = times[i] + durations[i] when both exist.
  bool Advance(uint32_t index);
  // Estimates (and stores) the time of an index that has none: the latest earlier time
  // plus the mean duration per segment in between; now when there is nothing to go by.
  int64_t GetPlaybackTime(uint32_t index);
  void Trim();
  uint32_t first_index() const { return first_index_; }
  std::optional<int64_t> StoredTime(uint32_t index) const;
  size_t duration_count() const { return durations_.size(); }
  size_t time_count() const { return playback_times_.size(); }

  // --- these take mutex() themselves ---
  // What the controller does at dispatch: a duration at or above first_index that is new
  // carries the chain on from its index, then both maps are trimmed.
  void OnSegmentDispatched(uint32_t index, uint32_t duration_us);
  // The stored time, else the estimate.
  int64_t ExpectedTime(uint32_t index);

 private:
  int64_t Now() const;

  std::map<uint32_t, uint32_t> durations_;
  uint32_t first_index_ = 0;
  std::mutex mutex_;
  std::map<uint32_t, int64_t> playback_times_;
  Clock clock_;
};

}  // namespace vesk
