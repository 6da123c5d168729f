/*
 * Runs PeriodicWorker on real threads and real time: callbacks record or count their runs, the
 * test waits for a condition, then checks gaps, call counts and thread ids. Start with a duration
 * waits that long after each run, while Start with a pointer rereads the setting and shortens the
 * wait to hold a fixed rate. The constructor's flag decides whether Stop skips one last call. A
 * busy machine can delay runs, so upper limits on time leave slack.
 */
#include "core/periodic_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::WaitUntil;

// Writes a setting the way the configuration code does: one aligned word at a time.
void Set(uint32_t& setting, uint32_t value) { __atomic_store_n(&setting, value, __ATOMIC_RELAXED); }

// Records when each run started and on which thread.
class Runs {
 public:
  void Record() {
    std::lock_guard guard(lock_);
    starts_.push_back(Clock::now());
    threads_.insert(std::this_thread::get_id());
  }
  size_t count() const {
    std::lock_guard guard(lock_);
    return starts_.size();
  }
  // Returns a copy, so the gap calculations work on a stable list without holding the lock.
  std::vector<Clock::time_point> starts() const {
    std::lock_guard guard(lock_);
    return starts_;
  }
  size_t thread_count() const {
    std::lock_guard guard(lock_);
    return threads_.size();
  }
  // Mean distance between consecutive starts, in milliseconds.
  double MeanGapMs() const {
    auto s = starts();
    // Fewer than two starts have no gap; going on would divide by zero or read an empty vector.
    if (s.size() < 2) return 0;
    // The inner starts cancel out, so first and last are enough: starts at 0, 100 and 210 give 210
    // / 2 = 105.
    return std::chrono::duration<double, std::milli>(s.back() - s.front()).count() / (s.size() - 1);
  }
  double MinGapMs() const {
    auto s = starts();
    // With fewer than two starts this huge value is returned and would pass any lower bound, so
    // callers first wait for several runs.
    double min = 1e9;
    for (size_t i = 1; i < s.size(); ++i) {
      min = std::min(min, std::chrono::duration<double, std::milli>(s[i] - s[i - 1]).count());
    }
    return min;
  }

 private:
  // Guards both containers, since Record runs on the worker's thread while the test polls the
  // counts. It is mutable so that the const readers can lock it.
  mutable std::mutex lock_;
  std::vector<Clock::time_point> starts_;
  std::set<std::thread::id> threads_;
};

TEST(PeriodicWorkerTest, FixedRateCorrectionTakesTheOverrunOffTheNextWait) {
  struct Case {
    const char* name;
    int64_t correction_ms, elapsed_ms, interval_ms, expected_ms;
  };
  // Below two intervals the result is correction + elapsed - interval, for example 300 + 900 -
  // 1000 = 200. From two intervals on it is 0, whatever the old correction was: 500 with 2000
  // elapsed gives 0, not 1500.
  const Case cases[] = {
      {"first overrun of a 300 ms callback", 0, 1300, 1000, 300},
      {"steady state keeps the correction", 300, 1000, 1000, 300},
      {"a cycle shorter than the interval gives back", 300, 900, 1000, 200},
      {"just below two intervals still corrects", 0, 1999, 1000, 999},
      {"two intervals restart the schedule", 500, 2000, 1000, 0},
      {"a 2500 ms callback restarts the schedule", 0, 3500, 1000, 0},
  };
  for (const Case& c : cases) {
    auto got = PeriodicWorker::NextCorrection(std::chrono::milliseconds(c.correction_ms),
                                              std::chrono::milliseconds(c.elapsed_ms),
                                              std::chrono::milliseconds(c.interval_ms));
    EXPECT_EQ(got, std::chrono::milliseconds(c.expected_ms)) << c.name;
  }
}

TEST(PeriodicWorkerTest, FixedIntervalIsADelayCountedFromTheEndOfEachRun) {
  Runs runs;
  // The final run is skipped because Stop could trigger it well inside an interval, and that short
  // gap would break the minimum checked below.
  PeriodicWorker worker(
      [&] {
        runs.Record();
        std::this_thread::sleep_for(40ms);  // the callback's own work
      },
      true);
  worker.Start(60ms);
  ASSERT_TRUE(WaitUntil([&] { return runs.count() >= 5; }, 20s));
  worker.Stop();
  // Each gap is the callback (40) plus a full interval (60) after it.
  EXPECT_GE(runs.MinGapMs(), 99.0);
  EXPECT_LT(runs.MeanGapMs(), 100.0 + 400.0);
}

TEST(PeriodicWorkerTest, IntervalReadFromASettingKeepsAFixedRate) {
  uint32_t interval_ms = 100;
  Runs runs;
  PeriodicWorker worker(
      [&] {
        runs.Record();
        std::this_thread::sleep_for(60ms);
      },
      true);
  // The first cycle takes 100 + 60 = 160 ms, so the correction becomes 60 and the next wait 40.
  // From then on 40 + 60 = 100 holds the rate.
  worker.Start(&interval_ms);
  ASSERT_TRUE(WaitUntil([&] { return runs.count() >= 7; }, 20s));
  worker.Stop();
  // A fixed delay would space the runs at least 160 ms apart.
  EXPECT_GT(runs.MeanGapMs(), 85.0);
  EXPECT_LT(runs.MeanGapMs(), 150.0);
}

TEST(PeriodicWorkerTest, CycleOfTwoIntervalsOrMoreRestartsTheSchedule) {
  uint32_t interval_ms = 50;
  Runs runs;
  PeriodicWorker worker(
      [&] {
        runs.Record();
        std::this_thread::sleep_for(120ms);
      },
      true);
  // A cycle takes 50 + 120 = 170 ms, past two intervals (100), so the correction stays 0 and every
  // wait is a full 50.
  worker.Start(&interval_ms);
  ASSERT_TRUE(WaitUntil([&] { return runs.count() >= 4; }, 20s));
  worker.Stop();
  // No catching up: each run waits a whole interval after the previous one ended.
  EXPECT_GE(runs.MinGapMs(), 169.0);
}

TEST(PeriodicWorkerTest, SettingIsReadAgainBeforeEveryRun) {
  uint32_t interval_ms = 20;
  Runs runs;
  std::atomic<int> calls{0};
  PeriodicWorker worker(
      [&] {
        runs.Record();
        int n = ++calls;
        // Changing the setting inside the callback places the change exactly between two runs,
        // before the next wait begins.
        if (n == 2) Set(interval_ms, 300);
        if (n == 3) Set(interval_ms, 20);
      },
      true);
  worker.Start(&interval_ms);
  ASSERT_TRUE(WaitUntil([&] { return runs.count() >= 5; }, 20s));
  worker.Stop();
  auto s = runs.starts();
  // gap(i) ends at start i, counted from zero, so gap(2) is the wait after the second run, which
  // set 300. Its bound is below 300 because a correction from the earlier 20 ms cycles may shorten
  // that wait.
  auto gap = [&](size_t i) { return std::chrono::duration<double, std::milli>(s[i] - s[i - 1]).count(); };
  EXPECT_GE(gap(2), 275.0);  // after the change to 300
  EXPECT_LT(gap(3), 290.0);  // back to 20
}

TEST(PeriodicWorkerTest, SettingOfZeroEndsTheLoopWithoutAFinalRunAndStartsNothing) {
  uint32_t interval_ms = 20;
  std::atomic<int> calls{0};
  PeriodicWorker worker([&] { ++calls; }, false);
  worker.Start(&interval_ms);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 2; }, 20s));
  Set(interval_ms, 0);
  ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }, 20s));
  // Read once the task has ended, so no late call can change the count. The worker was built to
  // make a final run, yet the Stop below must add none.
  const int at_end = calls.load();
  worker.Stop();
  EXPECT_EQ(calls.load(), at_end);

  // Zero at Start: nothing starts, and Stop has nothing to run.
  worker.Start(&interval_ms);
  EXPECT_FALSE(worker.IsRunning());
  // A null setting is handled like a zero one: no task starts.
  worker.Start(static_cast<const uint32_t*>(nullptr));
  EXPECT_FALSE(worker.IsRunning());
  worker.Stop();
  EXPECT_EQ(calls.load(), at_end);

  // A later Start with a non-zero setting starts a new task.
  Set(interval_ms, 20);
  // This task still runs when the test returns. The setting and the counter are declared before
  // the worker, so they are destroyed after it.
  worker.Start(&interval_ms);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() > at_end; }, 20s));
}

TEST(PeriodicWorkerTest, StopDuringALongWaitReturnsPromptlyWithTheChosenFinalRun) {
  struct Case {
    bool skip_final_run;
    bool reading;
    int expected_calls;
  };
  const Case cases[] = {{false, false, 1}, {true, false, 0}, {false, true, 1}, {true, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip_final_run << " reading " << c.reading);
    // The interval is far longer than the test, so any call counted can come only from Stop's
    // final run.
    uint32_t interval_ms = 60000;
    std::atomic<int> calls{0};
    PeriodicWorker worker([&] { ++calls; }, c.skip_final_run);
    if (c.reading) worker.Start(&interval_ms);
    else worker.Start(60s);
    EXPECT_TRUE(worker.IsRunning());
    const auto before = Clock::now();
    worker.Stop();
    // Well under the 60 s wait, so this holds only if Stop interrupts the wait.
    EXPECT_LT(Clock::now() - before, 10s);
    EXPECT_EQ(calls.load(), c.expected_calls);
    EXPECT_FALSE(worker.IsRunning());
    worker.Stop();  // nothing left to run
    EXPECT_EQ(calls.load(), c.expected_calls);
  }
}

TEST(PeriodicWorkerTest, TwoStartsInARowRunOneTaskAndStartAfterStopRunsANewOne) {
  uint32_t interval_ms = 15;
  Runs runs;
  PeriodicWorker worker([&] { runs.Record(); }, true);
  worker.Start(15ms);
  worker.Start(15ms);
  worker.Start(&interval_ms);  // the fixed task keeps running
  ASSERT_TRUE(WaitUntil([&] { return runs.count() >= 6; }, 20s));
  worker.Stop();
  // A second task would have recorded its runs under another thread id.
  EXPECT_EQ(runs.thread_count(), 1u);
  const size_t at_stop = runs.count();
  worker.Start(15ms);
  EXPECT_TRUE(WaitUntil([&] { return runs.count() >= at_stop + 3; }, 20s));
  worker.Stop();
}

TEST(PeriodicWorkerTest, CallbackErrorsDoNotEndTheWorkerNorReachStop) {
  std::atomic<int> calls{0};
  auto worker = std::make_unique<PeriodicWorker>(
      [&] {
        ++calls;
        throw std::runtime_error("flush failed");
      },
      false);
  worker->Start(5ms);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }, 20s));
  // The final run throws too, so Stop has to swallow that error as the loop did with the earlier
  // ones.
  EXPECT_NO_THROW(worker->Stop());
  EXPECT_NO_THROW(worker.reset());
}

TEST(PeriodicWorkerTest, StopFromInsideTheCallbackEndsTheTaskWithoutDeadlock) {
  for (bool skip_final_run : {false, true}) {
    SCOPED_TRACE(skip_final_run);
    std::atomic<int> calls{0};
    PeriodicWorker* self = nullptr;
    PeriodicWorker worker(
        [&] {
          // Stop runs here on the worker's own thread, which cannot wait for itself to finish. The
          // test for exactly 2 keeps a final run, the third call, from calling Stop again.
          if (++calls == 2) self->Stop();
        },
        skip_final_run);
    // Set before Start, so the callback never sees the null pointer.
    self = &worker;
    worker.Start(5ms);
    ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }, 20s));
    EXPECT_EQ(calls.load(), skip_final_run ? 2 : 3);
    worker.Stop();
  }
}

TEST(PeriodicWorkerTest, ConcurrentStartsAndStopsLeaveNoTaskBehind) {
  uint32_t interval_ms = 2;
  std::atomic<int> calls{0};
  PeriodicWorker worker([&] { ++calls; }, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The offset t makes the threads issue different calls at the same step: at i = 0, threads
        // 0 and 3 stop while 1 and 2 start.
        if ((i + t) % 3 == 0) worker.Stop();
        else if ((i + t) % 3 == 1) worker.Start(1ms);
        else worker.Start(&interval_ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  // A thread's last call may be a start, as with t = 0 at i = 49 (49 % 3 = 1), so one more Stop is
  // needed after all have joined.
  worker.Stop();
  EXPECT_FALSE(worker.IsRunning());
}

}  // namespace
}  // namespace vesk
