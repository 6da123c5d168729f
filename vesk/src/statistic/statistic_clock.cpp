/*
 * Supplies the system clock pair and converts steady nanoseconds to clamped milliseconds.
 */
#include "statistic/statistic_clock.h"

#include <limits>

#include "server/config_server.h"

namespace vesk {

StatisticClock StatisticClock::System() {
  return StatisticClock{wex::SteadyNowNs, [] { return ConfigServer::GetInstance().Now(); }};
}

uint32_t ElapsedMs(int64_t from_ns, int64_t to_ns) {
  if (to_ns <= from_ns) return 0;
  // Division drops the fraction: 1,999,999 ns gives 1 ms. The clamp below prevents a wrapped cast.
  const int64_t ms = (to_ns - from_ns) / wex::kNsPerMs;
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  return ms >= static_cast<int64_t>(kMax) ? kMax : static_cast<uint32_t>(ms);
}

}  // namespace vesk
