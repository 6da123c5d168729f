// The two clocks the statistics read: the steady clock for durations and the
// server-synchronised wall clock for the records' epoch times. Tests pass their own.
#pragma once

#include <cstdint>
#include <functional>

#include "wex/steady_clock.h"

namespace vesk {

struct StatisticClock {
  wex::SteadyClock steady;
  std::function<int64_t()> epoch_us;  // microseconds since 1970

  // wex::SteadyNowNs and vesk::ConfigServer::Now.
  static StatisticClock System();
};

// Whole milliseconds between two steady readings, 0 when `to_ns` is earlier, saturating
// at 2^32 - 1.
uint32_t ElapsedMs(int64_t from_ns, int64_t to_ns);

}  // namespace vesk
