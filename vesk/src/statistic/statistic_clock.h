// The two clocks the statistics read: the steady clock for durations and the
// server-synchronised wall clock for the records' epoch times. Tests pass their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vesk {

struct StatisticClock {
  using SteadyTime = std::chrono::steady_clock::time_point;
  std::function<SteadyTime()> steady;
  std::function<int64_t()> epoch_us;  // microseconds since 1970

  // std::chrono::steady_clock and vesk::ConfigServer::Now.
  static StatisticClock System();
};

// Whole milliseconds from `from` to `to`, 0 when `to` is earlier, saturating at 2^32 - 1.
uint32_t ElapsedMs(StatisticClock::SteadyTime from, StatisticClock::SteadyTime to);

}  // namespace vesk
