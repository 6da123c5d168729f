/*
 * Drives a TimerQueue with made-up clock values, so periods, replacement and removal are checked
 * without real waiting.
 */
#include <gtest/gtest.h>

#include "platform/message_loop.h"

namespace {

using platform::TimerQueue;

TEST(TimerQueue, SetReplacesKillRemovesAndMissedPeriodsFireOnce) {
  struct Step {
    const char* what;
    void (*act)(TimerQueue&);
    uint64_t now;
    std::vector<uint32_t> due;
  };
  // The steps share one queue and build on each other. A timer's next period counts from when it
  // was taken: timer 2, due at 250 but taken at 260, is next due at 510, so 500 yields nothing and
  // 1300 yields 2 before 1.
  const Step steps[] = {
      {"two timers", [](TimerQueue& q) { q.Set(1, 100, 0), q.Set(2, 250, 0); }, 99, {}},
      {"first due", [](TimerQueue&) {}, 100, {1}},
      {"both due, in due order", [](TimerQueue&) {}, 260, {1, 2}},
      {"re-set restarts the period", [](TimerQueue& q) { q.Set(1, 1000, 300); }, 500, {}},
      {"replaced period", [](TimerQueue&) {}, 1300, {2, 1}},
      {"missed periods fire once", [](TimerQueue& q) { q.Kill(2); }, 9000, {1}},
      {"killed stays quiet", [](TimerQueue& q) { q.Kill(1); }, 99999, {}},
  };
  TimerQueue queue;
  for (const Step& s : steps) {
    s.act(queue);
    EXPECT_EQ(queue.TakeDue(s.now), s.due) << s.what;
  }
  EXPECT_FALSE(queue.NextDue());
}

TEST(TimerQueue, NextDueIsTheEarliest) {
  TimerQueue queue;
  queue.Set(7, 500, 1000);
  queue.Set(8, 200, 1000);
  EXPECT_EQ(queue.NextDue(), 1200u);
}

}  // namespace
