#include "statistic/statistic_clock.h"

#include <limits>

#include "server/config_server.h"

namespace vesk {

StatisticClock StatisticClock::System() {
  return StatisticClock{[] { return std::chrono::steady_clock::now(); },
                        [] { return ConfigServer::GetInstance().Now(); }};
}

uint32_t ElapsedMs(StatisticClock::SteadyTime from, StatisticClock::SteadyTime to) {
  if (to <= from) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  return ms >= static_cast<int64_t>(kMax) ? kMax : static_cast<uint32_t>(ms);
}

}  // namespace vesk
