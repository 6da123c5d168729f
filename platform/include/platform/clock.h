// Time sources: the millisecond tick, the high-resolution counter and the system time.
// The tick is 64 bits wide and monotonic, so it never wraps and never steps back when
// the wall clock is changed.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds of the monotonic clock (since boot).
uint64_t TickCount64();

// The high-resolution counter and its frequency in counts per second. The frequency
// is 0 when the system has no monotonic clock; callers then fall back to the system time.
uint64_t PerformanceCounter();
uint64_t PerformanceFrequency();

// The wall-clock time in 100-nanosecond units since 1601-01-01 UTC.
uint64_t SystemTimeAsFileTime();

void SleepMilliseconds(uint32_t ms);

}  // namespace platform
