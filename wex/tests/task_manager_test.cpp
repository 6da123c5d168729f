#include "wex/task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform/thread.h"
#include "testing/process.h"
#include "wex/locks.h"
#include "wex/thread_manager.h"

namespace {

using namespace std::chrono_literals;

using testsupport::ProcessThreadCount;

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A tick that the test moves.
struct FakeTick {
  std::atomic<uint64_t> now{0};
  CWexTaskManager::TickSource source() {
    return [this] { return now.load(); };
  }
};

// Records the tick of every run; optionally takes time by moving the fake tick on.
class RecordingTask : public CWexTask {
 public:
  RecordingTask(std::string name, int32_t period_s, std::vector<std::string>* order = nullptr,
                FakeTick* tick = nullptr, uint64_t takes_ms = 0)
      : name_(std::move(name)), order_(order), tick_(tick), takes_ms_(takes_ms) {
    period = period_s;
  }
  int doJob() override {
    runs_at.push_back(last_run);
    if (order_ != nullptr) order_->push_back(name_);
    if (tick_ != nullptr) tick_->now += takes_ms_;
    return 0;
  }
  std::vector<uint64_t> runs_at;

 private:
  std::string name_;
  std::vector<std::string>* order_;
  FakeTick* tick_;
  uint64_t takes_ms_;
};

TEST(WexTaskManager, DueDecision) {
  struct Case {
    const char* name;
    int32_t period_s;
    uint64_t last_run_ms;
    uint64_t now_ms;
    bool due;
  };
  const Case cases[] = {
      {"period 0 is always due", 0, 5000, 5000, true},
      {"new task at a tick beyond its period", 10, 0, 10000, true},
      {"new task before its period has passed since tick 0", 10, 0, 9999, false},
      {"exactly one period later", 15, 1000, 16000, true},
      {"one millisecond short", 15, 1000, 15999, false},
      {"negative period is never reached", -1, 0, 1u << 30, false},
      {"a tick behind the last run counts as long ago", 10, 50000, 40000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CWexTaskManager::IsDue(c.period_s, c.last_run_ms, c.now_ms), c.due) << c.name;
  }
}

// Periods 0, 10 and 15 s on the 2-second tick, from a tick well past boot.
TEST(WexTaskManager, SchedulesByPeriodOnTheTwoSecondTick) {
  constexpr uint64_t kStart = 7'000'000;
  FakeTick tick;
  CWexTaskManager runner(tick.source());
  RecordingTask every("every", 0), ten("ten", 10), fifteen("fifteen", 15);
  runner.AddTask(&every);
  runner.AddTask(&ten);
  runner.AddTask(&fifteen);
  for (uint64_t pass = 0; pass <= 17; ++pass) {
    tick.now = kStart + pass * CWexTaskManager::kTickMs;
    runner.RunDueTasks();
  }
  auto seconds = [](const RecordingTask& t) {
    std::vector<uint64_t> out;
    for (uint64_t at : t.runs_at) out.push_back((at - kStart) / 1000);
    return out;
  };
  EXPECT_EQ(seconds(every), (std::vector<uint64_t>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34}));
  EXPECT_EQ(seconds(ten), (std::vector<uint64_t>{0, 10, 20, 30}));
  EXPECT_EQ(seconds(fifteen), (std::vector<uint64_t>{0, 16, 32}));
}

// Each task reads the tick when its turn comes, so the tasks before it delay it, and
// its next run counts from the start of its run.
TEST(WexTaskManager, TheTickIsReadPerTaskAndStampedBeforeTheRun) {
  constexpr uint64_t kStart = 7'000'000;
  FakeTick tick;
  CWexTaskManager runner(tick.source());
  RecordingTask slow("slow", 100, nullptr, &tick, 1000);  // runs once, takes 1 s
  RecordingTask after("after", 4, nullptr, &tick, 1500);  // takes 1.5 s
  runner.AddTask(&slow);
  runner.AddTask(&after);
  for (uint64_t pass = 0; pass <= 3; ++pass) {
    tick.now = std::max<uint64_t>(tick.now, kStart + pass * CWexTaskManager::kTickMs);
    runner.RunDueTasks();
  }
  ASSERT_EQ(slow.runs_at, (std::vector<uint64_t>{kStart}));
  // Stamped at +1 s (after "slow"), not at the pass's start, nor at its own end (+2.5 s):
  // due again at +5 s, so the pass at +4 s skips it and the pass at +6 s runs it.
  EXPECT_EQ(after.runs_at, (std::vector<uint64_t>{kStart + 1000, kStart + 6000}));
}

TEST(WexTaskManager, RunsInRegistrationOrderAndRemovesEveryEntry) {
  FakeTick tick;
  tick.now = 1'000'000;
  CWexTaskManager runner(tick.source());
  std::vector<std::string> order;
  RecordingTask a("a", 0, &order), b("b", 0, &order), stranger("stranger", 0, &order);
  runner.AddTask(&a);
  runner.AddTask(nullptr);  // skipped by the passes
  runner.AddTask(&b);
  runner.AddTask(&a);
  runner.RunDueTasks();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a"}));

  order.clear();
  runner.RemoveTask(&stranger);  // not registered: nothing changes
  runner.RunDueTasks();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a"}));

  order.clear();
  runner.RemoveTask(&a);
  runner.RunDueTasks();
  EXPECT_EQ(order, (std::vector<std::string>{"b"}));
}

// Counts its runs; can hold a pass open until the test lets it go.
class GatedTask : public CWexTask {
 public:
  explicit GatedTask(bool hold) : hold_(hold) { period = 0; }
  int doJob() override {
    entered = true;
    if (hold_) gate->Wait();
    runs++;
    finished = true;
    return 0;
  }
  std::shared_ptr<CWexEvent> gate = std::make_shared<CWexEvent>(1);
  std::atomic<int> runs{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};

 private:
  bool hold_;
};

TEST(WexTaskManager, WorkerRunsTheFirstPassAtOnceAndLeavesOnStop) {
  int baseline = ProcessThreadCount();
  wextest::LogCapture log;
  GatedTask task(false);
  CWexTaskManager runner;
  runner.AddTask(&task);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(runner.Start(), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return task.runs.load() >= 1; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(CWexTaskManager::kTickMs));
  EXPECT_EQ(runner.threads().GetCount(), 1);
  runner.Stop();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return runner.threads().GetCount() == 0; }, 10s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessThreadCount() <= baseline; }, 10s));
  std::string text = log.Text();
  size_t start = text.find(") start\r\n");
  size_t got = text.find(") stop:i got it\r\n");
  size_t end = text.find(") end[0x00000000]\r\n");
  EXPECT_NE(start, std::string::npos) << text;
  EXPECT_LT(start, got) << text;
  EXPECT_LT(got, end) << text;
  EXPECT_NE(text.find("(CWexTaskManager::_qvl_task_manager_proc:"), std::string::npos) << text;
  runner.RemoveTask(&task);
}

TEST(WexTaskManager, StopDuringAPassTakesEffectAfterThePass) {
  int baseline = ProcessThreadCount();
  wextest::LogCapture log;
  GatedTask task(true);
  CWexTaskManager runner;
  runner.AddTask(&task);
  ASSERT_EQ(runner.Start(), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return task.entered.load(); }, 10s));
  runner.Stop();
  EXPECT_EQ(runner.threads().GetCount(), 1);  // still inside the pass

  // RemoveTask waits for the pass: when it returns, the task has finished.
  std::atomic<bool> finished_when_removed{false};
  std::thread remover([&] {
    runner.RemoveTask(&task);
    finished_when_removed = task.finished.load();
  });
  task.gate->Set();
  remover.join();
  EXPECT_TRUE(finished_when_removed);

  ASSERT_TRUE(testsupport::WaitUntil([&] { return runner.threads().GetCount() == 0; }, 10s));
  EXPECT_EQ(task.runs, 1);  // the worker saw the stop in its next wait, without another pass
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessThreadCount() <= baseline; }, 10s));
  EXPECT_EQ(CountOf(log.Text(), ") stop:i got it\r\n"), 1u) << log.Text();
}

// The owner's shutdown: Stop, remove the tasks, delete the runner, without waiting
// for the worker, which is still finishing its pass.
TEST(WexTaskManager, DestroyingTheRunnerWhileItsWorkerFinishesIsSafe) {
  int baseline = ProcessThreadCount();
  wextest::LogCapture log;
  auto task = std::make_unique<GatedTask>(true);
  std::shared_ptr<CWexEvent> gate = task->gate;
  auto runner = std::make_unique<CWexTaskManager>();
  runner->AddTask(task.get());
  ASSERT_EQ(runner->Start(), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return task->entered.load(); }, 10s));
  runner->Stop();
  std::thread owner([&] {
    runner->RemoveTask(task.get());  // waits for the pass
    task.reset();
    runner.reset();
  });
  gate->Set();
  owner.join();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessThreadCount() <= baseline; }, 10s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return log.Contains(") end[0x00000000]\r\n"); }, 10s)) << log.Text();
}

TEST(WexTaskManager, DestroyingARunningRunnerStopsItsWorker) {
  int baseline = ProcessThreadCount();
  wextest::LogCapture log;
  GatedTask task(false);
  auto runner = std::make_unique<CWexTaskManager>();
  runner->AddTask(&task);
  ASSERT_EQ(runner->Start(), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return task.runs.load() >= 1; }, 10s));
  runner->RemoveTask(&task);
  runner.reset();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessThreadCount() <= baseline; }, 10s));
  EXPECT_TRUE(log.Contains(") stop:i got it\r\n")) << log.Text();
}

// The thread ids of the log lines that contain `what`.
std::vector<uint32_t> ThreadsThatLogged(const std::string& text, const std::string& what) {
  std::vector<uint32_t> ids;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
    size_t line = text.rfind('\n', pos);
    line = line == std::string::npos ? 0 : line + 1;
    size_t open = text.find("| (", line);
    if (open != std::string::npos && open < pos) ids.push_back(static_cast<uint32_t>(std::stoul(text.substr(open + 3))));
  }
  return ids;
}

// Remembers which thread ran it last.
class ThreadRecordingTask : public GatedTask {
 public:
  ThreadRecordingTask() : GatedTask(true) {}
  int doJob() override {
    last_thread = platform::CurrentThreadId();
    return GatedTask::doJob();
  }
  std::atomic<uint32_t> last_thread{0};
};

// A second Start while the first worker is inside a pass: the old worker leaves after
// its pass, the new one runs on, and it is the only one.
TEST(WexTaskManager, StartDuringAPassLeavesExactlyTheNewWorker) {
  int baseline = ProcessThreadCount();
  wextest::LogCapture log;
  ThreadRecordingTask task;
  CWexTaskManager runner;
  runner.AddTask(&task);
  ASSERT_EQ(runner.Start(), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return task.entered.load(); }, 10s));
  uint32_t old_worker = task.last_thread;
  ASSERT_EQ(runner.Start(), 0);
  task.gate->Set();  // the pass ends; later passes do not block

  const std::string kEnd = ") end[0x00000000]\r\n";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CountOf(log.Text(), kEnd) == 1; }, 10s)) << log.Text();
  EXPECT_EQ(ThreadsThatLogged(log.Text(), kEnd), std::vector<uint32_t>{old_worker}) << log.Text();
  // The new worker's first pass follows the old worker's pass at once.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return task.last_thread.load() != old_worker; }, 10s));
  EXPECT_EQ(runner.threads().GetCount(), 1);

  // Stop, then start again at once: the new worker is not stopped by the old signal.
  runner.Stop();
  int runs = task.runs;
  ASSERT_EQ(runner.Start(), 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return task.runs.load() > runs; }, 10s));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return CountOf(log.Text(), kEnd) == 2 && runner.threads().GetCount() == 1; }, 10s))
      << log.Text();

  runner.Stop();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return runner.threads().GetCount() == 0; }, 10s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessThreadCount() <= baseline; }, 10s));
  runner.RemoveTask(&task);
}

}  // namespace
