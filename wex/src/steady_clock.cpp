/*
 * Reads the monotonic clock in nanoseconds; only differences between readings mean anything.
 */
#include "wex/steady_clock.h"

#include <chrono>

int64_t wex::SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
