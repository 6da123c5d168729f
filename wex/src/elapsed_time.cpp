/*
 * Measures the seconds between Start and Stop. The constructor picks the clock once, so both calls
 * read the same one: the performance counter, or the system time when the counter reports no
 * frequency. Start must come first; a repeated Stop measures from the same start.
 */
#include "wex/elapsed_time.h"

#include <cerrno>

#include "platform/clock.h"
#include "wex/file_log.h"

CElapsedTime* CElapsedTime::Create() { return new CElapsedTimeW(); }

CElapsedTimeW::CElapsedTimeW() {
  frequency_ = platform::PerformanceFrequency();
  if (frequency_ == 0) {
    WEX_LOG_WARN("warning[%u]:cannot use a high-resolution performance counter", static_cast<unsigned>(errno));
    use_counter_ = false;
  }
}

void CElapsedTimeW::Start() {
  if (use_counter_) {
    start_count_ = platform::PerformanceCounter();
  } else {
    start_time_ = platform::SystemTimeAsFileTime();
  }
}

double CElapsedTimeW::Stop() {
  if (use_counter_) {
    stop_count_ = platform::PerformanceCounter();
    count_diff_ = stop_count_ - start_count_;
    elapsed_ = static_cast<double>(count_diff_) / static_cast<double>(frequency_);
  } else {
    stop_time_ = platform::SystemTimeAsFileTime();
    // The wall clock may have been set back: no negative times.
    uint64_t diff = stop_time_ >= start_time_ ? stop_time_ - start_time_ : 0;
    // The system time counts units of 100 ns: 25000000 units are 2.5 s.
    elapsed_ = static_cast<double>(diff) / 10000000.0;
  }
  return elapsed_;
}
