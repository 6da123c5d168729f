/*
 * Reads the system clocks and converts seconds and nanoseconds into milliseconds, nanoseconds or
 * the 100 ns steps of a FILETIME. Ticks and counter values come from the monotonic clock, so
 * setting the wall clock doesn't move them; only the FILETIME follows real time. A failed clock
 * read gives 0.
 */
#include "platform/clock.h"

#include <ctime>

namespace platform {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeEpochOffsetSeconds = 11644473600ULL;

bool ReadClock(clockid_t id, timespec& ts) { return clock_gettime(id, &ts) == 0; }

}  // namespace

uint64_t TickCount64() {
  timespec ts{};
  if (!ReadClock(CLOCK_MONOTONIC, ts)) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t PerformanceCounter() {
  timespec ts{};
  if (!ReadClock(CLOCK_MONOTONIC, ts)) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t PerformanceFrequency() {
  timespec res{};
  return clock_getres(CLOCK_MONOTONIC, &res) == 0 ? 1000000000u : 0u;
}

uint64_t SystemTimeAsFileTime() {
  timespec ts{};
  if (!ReadClock(CLOCK_REALTIME, ts)) return 0;
  // The offset is added in whole seconds before scaling: the Unix epoch gives 116444736000000000.
  return (static_cast<uint64_t>(ts.tv_sec) + kFileTimeEpochOffsetSeconds) * 10000000u +
         static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

void SleepMilliseconds(uint32_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal may cut the sleep short; sleep on for what is left.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) != 0) {
  }
}

}  // namespace platform
