// The timed read of a channel's time information: it answers as the plain read does once
// it has the handle table's lock, and gives up with the invalid-handle answer when the
// lock stays taken past its time-out. The exports kept for old hosts do nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "api/channel_handles.h"
#include "channel/channel.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Exercises a timed handle access while another thread is stuck inside the handle table, then the
// exported time read built for channel handles. PlainTarget is a minimal target to register.
// HeldTable parks a release in its deletion callback until the test sets a flag, which makes the
// lock contention certain instead of a matter of timing. The test must see the callback entered
// before it tries the guard, and must open the gate before it joins the releasing thread.
class PlainTarget : public HandleTarget {
 public:
  uint64_t ChannelId() override { return 31; }
  uint64_t RootId() override { return 30; }
  void Stop(uint32_t) override {}
  bool IsStopped() override { return false; }
  void ClearChannelInfo() override {}
};

// A table whose deletion decision, taken under the handle lock, waits for the test.
struct HeldTable {
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false;
  bool let_go = false;
  // The callback uses the mutex, condition and flags through this, so they are declared before the
  // table: they are built first and destroyed last.
  ChannelHandles handles{ChannelHandles::Options{[this] {
                                                   std::unique_lock hold(lock);
                                                   inside = true;
                                                   changed.notify_all();
                                                   // The wait gives up only the test's own mutex. The
                                                   // handle lock stays with the releasing thread until
                                                   // let_go is set.
                                                   changed.wait(hold, [this] { return let_go; });
                                                   return true;
                                                 },
                                                 [](std::chrono::milliseconds) {}}};
};

TEST(TimedHandleGuard, GivesUpWhileTheHandleLockIsHeldAndRunsOnceItIsFree) {
  HeldTable table;
  HandleCell* kept = table.handles.Register(std::make_unique<PlainTarget>());
  HandleCell* released = table.handles.Register(std::make_unique<PlainTarget>());
  std::thread release([&] { table.handles.Release(released); });
  {
    std::unique_lock hold(table.lock);
    ASSERT_TRUE(table.changed.wait_for(hold, 60s, [&] { return table.inside; }));
  }
  int runs = 0;
  // The fallback -1 cannot be mistaken for a run, because the callback's first result would be 1.
  EXPECT_EQ(table.handles.TryGuard(kept, 20ms, -1, [&](HandleTarget&) { return ++runs; }), -1);
  EXPECT_EQ(runs, 0);
  {
    // The flag changes under the mutex the waiter tests it with, so the wake-up cannot fall
    // between its test and its sleep.
    std::lock_guard hold(table.lock);
    table.let_go = true;
  }
  table.changed.notify_all();
  release.join();
  // A result of 1 shows both that the callback's value is passed through and that the earlier
  // timed-out call did not run it later.
  EXPECT_EQ(table.handles.TryGuard(kept, 20ms, -1, [&](HandleTarget&) { return ++runs; }), 1);
  EXPECT_EQ(table.handles.TryGuard(released, 20ms, -1, [&](HandleTarget&) { return ++runs; }), -1);
  EXPECT_EQ(table.handles.TryGuard(nullptr, 20ms, -1, [&](HandleTarget&) { return ++runs; }), -1);
}

TEST(TimedTimeInfo, AnswersAsThePlainReadAndRefusesAnInvalidHandle) {
  QVL_CHANNEL_HANDLE handle = ChannelHandles::GetInstance().Register(std::make_unique<CQVLChannel>());
  // Both sets of outputs start as 1, 2, 3, so they compare equal whether or not the read writes to
  // them.
  int64_t first = 1;
  int64_t current = 2;
  int64_t final = 3;
  const uint32_t plain = QVL_GetTimeInfo(handle, 1, &first, &current, &final);
  int64_t timed_first = 1;
  int64_t timed_current = 2;
  int64_t timed_final = 3;
  EXPECT_EQ(QVL_TryGetTimeInfo(handle, 1, &timed_first, &timed_current, &timed_final, 1000), plain);
  EXPECT_EQ(timed_first, first);
  EXPECT_EQ(timed_current, current);
  EXPECT_EQ(timed_final, final);
  EXPECT_EQ(QVL_ReleaseChannel(handle), kResultOk);
  EXPECT_EQ(QVL_TryGetTimeInfo(handle, 1, &first, &current, &final, 1000), kResultInvalidArgument);
  EXPECT_EQ(QVL_TryGetTimeInfo(nullptr, 1, &first, &current, &final, 1000), kResultInvalidArgument);
}

TEST(KeptExports, DoNothingWhateverTheyAreGiven) {
  EXPECT_EQ(QVL_GetQueueSize(), 0);
  EXPECT_EQ(QVL_SetQueueSize(nullptr, 5), 0);
  EXPECT_EQ(QVL_GetQueueTimeLimit(nullptr, 1, 2), 0);
}

}  // namespace
}  // namespace qvl
