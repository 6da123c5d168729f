/*
 * Checks that SteadyNowNs doesn't run backwards and that a ManualSteadyClock moves only by Advance
 * or Set, with its reader function still valid after the clock object is gone.
 */
#include "wex/steady_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(SteadyNowNs, NeverGoesBack) {
  int64_t last = wex::SteadyNowNs();
  for (int i = 0; i < 1000; ++i) {
    int64_t now = wex::SteadyNowNs();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(ManualSteadyClock, MovesOnlyWhenToldAndOutlivesItsOwner) {
  wex::SteadyClock read;
  {
    wex::ManualSteadyClock clock(500);
    read = clock.clock();
    EXPECT_EQ(read(), 500);
    clock.Advance(25);
    std::thread([&] { clock.Advance(5); }).join();
    // 500 + 25 + 5, the last step made by another thread.
    EXPECT_EQ(read(), 530);
    clock.Set(7);
    EXPECT_EQ(clock.now(), 7);
  }
  EXPECT_EQ(read(), 7);
}

}  // namespace
