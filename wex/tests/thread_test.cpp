/*
 * Runs real threads through the thread object, the registry that tracks and stops them, and the
 * stopwatch. Thread procedures receive either a bare pointer or an argument block that leads back
 * to the thread object, and they report through small shared structs that the test reads once the
 * thread has ended or an atomic has changed. Registry tests start a self-deleting worker that
 * holds a shared reference to the registry, so either side may let go first. Tests that leave a
 * worker to delete itself cannot wait on its object, so they compare the thread count of the
 * process with a baseline taken before the first start. Time limits are chosen to tell an early
 * return from a full wait.
 */
#include "wex/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <pthread.h>

#include "log_capture.h"
#include "platform/thread.h"
#include "testing/process.h"
#include "wex/elapsed_time.h"
#include "wex/locks.h"
#include "wex/thread_manager.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::ProcessThreadCount;

// Waits until every thread a test started has really ended.
void ExpectThreadsBackTo(int baseline) {
  // At or below the baseline is enough: a thread left over from before the test may end meanwhile,
  // and that must not fail the check.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessThreadCount() <= baseline; }, 10s))
      << ProcessThreadCount() << " threads, expected " << baseline;
}

// The cast drops fractions, so 9.9 ms reads as 9. A lower bound such as "at least 10" therefore
// holds only when the full time has passed.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// --- CWexThreadW -----------------------------------------------------------------

struct Seen {
  // The raw pointer the procedure was given: the Seen itself, or the address of the argument
  // block.
  void* argument = nullptr;
  size_t stack_size = 0;
  uint32_t thread_id = 0;
};

// Fills a Seen from inside the new thread. The fields are plain, not atomic, so the test may read
// them only after Wait has reported the end of the thread.
uint32_t RecordProc(void* argument) {
  // The argument is either the bare Seen* or the block whose first word is it.
  Seen* seen = static_cast<Seen*>(argument);
  pthread_attr_t attr;
  // Asks for the attributes of the running thread, which show the stack it really got rather than
  // the one requested. If the call fails, stack_size stays 0 and the test's stack check fails.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen->stack_size);
    pthread_attr_destroy(&attr);
  }
  seen->thread_id = platform::CurrentThreadId();
  seen->argument = argument;
  return 7;
}

// Unwraps the block and lets RecordProc do the measuring. That call stores the address of the Seen
// as the argument, so the block's address has to be written afterwards or the test could not
// inspect the block.
uint32_t RecordBlockProc(void* argument) {
  auto* block = static_cast<WexThreadArgs*>(argument);
  Seen* seen = static_cast<Seen*>(block->argument);
  RecordProc(seen);
  seen->argument = argument;
  return 7;
}

TEST(WexThread, CreatePassesArgumentAndStackAsFlagsSay) {
  struct Case {
    const char* name;
    uint32_t stack_size;
    uint32_t flags;
    size_t expected_stack;
  };
  // A requested size of 0 must give 262144 bytes (256 KiB), with or without the argument block; a
  // request of 1 << 20 must give exactly 1048576.
  const Case cases[] = {
      {"default stack, bare argument", 0, 0, 262144},
      {"default stack, argument block", 0, kWexThreadArgBlock, 262144},
      {"own stack", 1 << 20, 0, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    CWexThreadW thread;
    // The flag decides what the void pointer refers to, so procedure and flag have to be chosen
    // together; a mismatch would read one struct as the other.
    WexThreadProc proc = (c.flags & kWexThreadArgBlock) != 0 ? &RecordBlockProc : &RecordProc;
    ASSERT_EQ(thread.Create(nullptr, c.stack_size, proc, &seen, 0, c.flags), 0u);
    EXPECT_NE(thread.thread_id(), 0u);  // readable as soon as Create returns
    // Everything read from seen below depends on this wait, because it orders the thread's plain
    // writes before the test's reads.
    ASSERT_EQ(thread.Wait(), kWexWaitAcquired);
    EXPECT_EQ(thread.Wait(0), kWexWaitAcquired);  // repeatable
    EXPECT_EQ(thread.flags(), c.flags);
    EXPECT_EQ(seen.thread_id, thread.thread_id());
#if defined(__SANITIZE_THREAD__)
    EXPECT_GE(seen.stack_size, c.expected_stack);  // the thread sanitizer enlarges stacks
#else
    EXPECT_EQ(seen.stack_size, c.expected_stack);
#endif
    if ((c.flags & kWexThreadArgBlock) != 0) {
      // The thread has already ended here; the block is still readable because the thread object
      // is in scope.
      auto* block = static_cast<WexThreadArgs*>(seen.argument);
      ASSERT_NE(seen.argument, static_cast<void*>(&seen));
      EXPECT_EQ(block->argument, &seen);  // the block lives as long as the object
      EXPECT_EQ(block->thread, &thread);
    } else {
      EXPECT_EQ(seen.argument, &seen);
    }
  }
}

struct Gate {
  // Stays open once set: the wait test sets it a single time, and the second thread it starts
  // passes straight through.
  CWexEvent open{1};
  std::atomic<bool> saw_terminated{false};
  std::atomic<int> value{0};
};

// Keeps its thread alive until the test opens the gate, so the test decides when Wait may succeed.
uint32_t GateProc(void* argument) {
  static_cast<Gate*>(argument)->open.Wait();
  return 0;
}

TEST(WexThread, WaitAnswersTimedOutUntilTheThreadEnds) {
  Gate gate;
  CWexThreadW thread;
  EXPECT_EQ(thread.Wait(0), kWexWaitFailed);  // nothing started yet
  ASSERT_EQ(thread.Create(nullptr, 0, &GateProc, &gate, 0, 0), 0u);
  EXPECT_EQ(thread.Wait(20), kWexWaitTimedOut);
  // The refused call must leave the running thread attached to the object, since the next Wait
  // still has to report that thread's end.
  EXPECT_EQ(thread.Create(nullptr, 0, &GateProc, &gate, 0, 0), 170u);  // still running
  gate.open.Set();
  EXPECT_EQ(thread.Wait(kWexInfinite), kWexWaitAcquired);
  // Once ended, the object may start another thread.
  ASSERT_EQ(thread.Create(nullptr, 0, &GateProc, &gate, 0, 0), 0u);
  EXPECT_EQ(thread.Wait(), kWexWaitAcquired);
}

// A refused Create leaves the object as if it had never been used: the id is 0, and Wait fails at
// once instead of timing out.
TEST(WexThread, CreateRejectsANullProcedure) {
  CWexThreadW thread;
  EXPECT_EQ(thread.Create(nullptr, 0, nullptr, nullptr, 0, 0), 87u);
  EXPECT_EQ(thread.thread_id(), 0u);
  EXPECT_EQ(thread.Wait(0), kWexWaitFailed);
}

// Polls the flag about every 5 ms, using the gate only as a timer because its test never opens it.
// The flag is read through the block, so the thread object has to outlive this loop.
uint32_t RunUntilTerminated(void* argument) {
  auto* block = static_cast<WexThreadArgs*>(argument);
  auto* gate = static_cast<Gate*>(block->argument);
  while (!block->thread->IsTerminated()) gate->open.Wait(5);
  gate->saw_terminated = true;
  return 0;
}

TEST(WexThread, TerminateAsksTheProcedureToStop) {
  wextest::LogCapture log;
  CWexThreadW idle;
  // The answer tells the two situations apart: 0 when there was no thread to ask, 1 further down
  // when one is running.
  EXPECT_EQ(idle.Terminate(), 0);  // no thread: only the flag
  EXPECT_TRUE(idle.IsTerminated());

  Gate gate;
  CWexThreadW thread;
  ASSERT_EQ(thread.Create(nullptr, 0, &RunUntilTerminated, &gate, 0, kWexThreadArgBlock), 0u);
  EXPECT_FALSE(thread.IsTerminated());
  // The time-out shows that the loop keeps running by itself, so the end seen later is due to
  // Terminate.
  EXPECT_EQ(thread.Wait(20), kWexWaitTimedOut);
  EXPECT_EQ(thread.Terminate(), 1);
  EXPECT_TRUE(thread.IsTerminated());
  ASSERT_EQ(thread.Wait(10000), kWexWaitAcquired);
  EXPECT_TRUE(gate.saw_terminated);
  EXPECT_TRUE(log.Contains("terminate[" + std::to_string(thread.thread_id()) + "]:")) << log.Text();
}

// Reads its argument block only after the test has deleted the thread object.
struct LateReader {
  CWexEvent object_deleted{1};
  // Null until the late read has happened, which lets the test poll for it.
  std::atomic<void*> read_back{nullptr};
};

// The second read of the block is the one that counts: it comes after the event, and so after the
// delete. It yields the reader's address only if the block outlives the thread object.
uint32_t ReadBlockLate(void* argument) {
  auto* block = static_cast<WexThreadArgs*>(argument);
  auto* reader = static_cast<LateReader*>(block->argument);
  reader->object_deleted.Wait();
  reader->read_back = block->argument;
  return 0;
}

TEST(WexThread, DeletingTheObjectWhileItsThreadRunsIsSafe) {
  int baseline = ProcessThreadCount();
  auto reader = std::make_shared<LateReader>();
  auto* thread = new CWexThreadW();
  ASSERT_EQ(thread->Create(nullptr, 0, &ReadBlockLate, reader.get(), 0, kWexThreadArgBlock), 0u);
  // This procedure never looks at the flag, so the request does not end it and the thread is still
  // running at the delete.
  thread->Terminate();
  delete thread;
  reader->object_deleted.Set();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return reader->read_back.load() == reader.get(); }, 10s));
  ExpectThreadsBackTo(baseline);
}

// --- CWexThreadManager ---------------------------------------------------------------

// What a registered worker shares with the test: the worker keeps it (and the
// manager in it) alive until it has really left.
struct Registry {
  CWexThreadManager manager;
  // Its own object, so that setting it never touches a registry that is already gone.
  std::shared_ptr<CWexEvent> release = std::make_shared<CWexEvent>(1);
  // Set after Add, so whoever sees it can rely on the manager knowing the thread.
  std::atomic<bool> registered{false};
  // Set as the last step, after Remove and after the thread object has been deleted.
  std::atomic<bool> left{false};
  bool cooperative = true;  // stops when terminated; else only when released
};

// Carries a shared reference through the void pointer. It lives on the heap, and the worker takes
// it over; StartWorker frees it only when no thread was started.
struct WorkerArg {
  std::shared_ptr<Registry> registry;
};

// The usual thread procedure: flags 3, Add on entry, Remove and delete on leaving.
uint32_t RegisteredWorker(void* argument) {
  auto* block = static_cast<WexThreadArgs*>(argument);
  std::unique_ptr<WorkerArg> arg(static_cast<WorkerArg*>(block->argument));
  // This copy keeps the manager valid until the procedure returns, even if the test has dropped
  // its own reference.
  std::shared_ptr<Registry> registry = arg->registry;
  CWexThreadW* thread = block->thread;
  registry->manager.Add(thread);
  registry->registered = true;
  // The 5 ms wait is both the release check and the polling interval for the terminate flag.
  while (registry->release->Wait(5) != kWexWaitAcquired) {
    if (registry->cooperative && thread->IsTerminated()) break;
  }
  // Remove has to come before the delete, because it still works with the thread object.
  registry->manager.Remove(thread);
  if ((thread->flags() & kWexThreadSelfDelete) != 0) delete thread;
  registry->left = true;
  return 0;
}

// Answers the id of a worker that is already registered, or 0 when no thread could be created.
// Without the wait for registration, a KillAll that follows could find the registry still empty.
uint32_t StartWorker(const std::shared_ptr<Registry>& registry) {
  auto* thread = new CWexThreadW();
  auto* arg = new WorkerArg{registry};
  if (thread->Create(nullptr, 0, &RegisteredWorker, arg, 0, kWexThreadSelfDelete | kWexThreadArgBlock) != 0) {
    delete arg;
    delete thread;
    return 0;
  }
  uint32_t id = thread->thread_id();  // read before the thread can delete itself
  testsupport::WaitUntil([&] { return registry->registered.load(); }, 10s);
  return id;
}

TEST(WexThreadManager, AddOfAThreadWithoutIdUsesTheCallersIdAndPauses) {
  wextest::LogCapture log;
  CWexThreadManager manager;
  CWexThreadW thread;  // never started: id 0
  auto start = Clock::now();
  EXPECT_EQ(manager.Add(&thread), 0);
  // The pause is taken only for a thread without an id. The second Add below finds the id the
  // first one stored, so it neither pauses nor logs.
  EXPECT_GE(MillisecondsSince(start), 10);
  uint32_t me = platform::CurrentThreadId();
  EXPECT_EQ(thread.thread_id(), me);
  EXPECT_EQ(manager.GetCount(), 1);
  EXPECT_TRUE(log.Contains("|INFO| (" + std::to_string(me) + ")(CWexThreadManager::Add:")) << log.Text();
  EXPECT_TRUE(log.Contains(") null thread id(" + std::to_string(me) + ")\r\n")) << log.Text();

  // A second Add of the same id overwrites; it does not pause or log again.
  std::string before = log.Text();
  EXPECT_EQ(manager.Add(&thread), 0);
  EXPECT_EQ(manager.GetCount(), 1);
  EXPECT_EQ(log.Text(), before);
  EXPECT_EQ(manager.Remove(&thread), 0);
  EXPECT_EQ(manager.GetCount(), 0);
  EXPECT_EQ(manager.Add(nullptr), -1);
  EXPECT_EQ(manager.Remove(nullptr), -1);
}

// Counts its registration notices.
class NoticedThread : public CWexThreadW {
 public:
  // The value 1 announces an Add; other values are counted as a removal.
  void OnRegister(int registered) override { (registered == 1 ? added : removed)++; }
  int added = 0;
  int removed = 0;
};

TEST(WexThreadManager, RemoveOfAnUnregisteredThreadOnlyLogs) {
  wextest::LogCapture log;
  CWexThreadManager manager;
  NoticedThread a, b;
  // Ids set by hand stand in for started threads and keep Add off its path for a missing id.
  a.set_thread_id(4001);
  b.set_thread_id(4002);
  manager.Add(&a);
  EXPECT_EQ(manager.Remove(&b), 0);
  EXPECT_EQ(manager.GetCount(), 1);
  EXPECT_TRUE(log.Contains("|EOPR| ")) << log.Text();
  EXPECT_TRUE(log.Contains(") not erased(4002,0)\r\n")) << log.Text();
  EXPECT_EQ(a.added, 1);
  EXPECT_EQ(b.removed, 1);  // the notice comes also when nothing was erased
  manager.Remove(&a);
  EXPECT_EQ(a.removed, 1);
  EXPECT_EQ(manager.GetCount(), 0);
}

// Lines of the log, in order, after the "(function:line) " prefix.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t end = text.find("\r\n", pos);
    // Text after the last line end is ignored, so a line still being written is not taken for a
    // message.
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    // Skips past the ")(" between thread id and function name, then cuts at the next ") ". For
    // "(12)(F:40) time out" the result is "time out". Brackets later in the message do no harm, as
    // the first match wins.
    size_t cut = line.find(") ", line.find(")(") + 2);
    out.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
    pos = end + 2;
  }
  return out;
}

TEST(WexThreadManager, KillAllOfAnEmptyRegistryReturnsAtOnce) {
  wextest::LogCapture log;
  CWexThreadManager manager;
  EXPECT_EQ(manager.GetWaitTime(), 1000u);
  auto start = Clock::now();
  manager.KillAll();
  // The limit lies below the default wait time of 1000 ms, so a KillAll that sat out its wait
  // would fail here.
  EXPECT_LT(MillisecondsSince(start), 900);
  EXPECT_EQ(Messages(log.Text()), (std::vector<std::string>{"start", "OK, clear", "end"}));
}

TEST(WexThreadManager, KillAllWaitsForThreadsThatLeaveInTime) {
  int baseline = ProcessThreadCount();
  wextest::LogCapture log;
  auto registry = std::make_shared<Registry>();
  ASSERT_NE(StartWorker(registry), 0u);
  EXPECT_EQ(registry->manager.GetCount(), 1);
  // Opens the gate 50 ms later from another thread, because KillAll blocks this one.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    registry->release->Set();
  });
  auto start = Clock::now();
  registry->manager.KillAll();
  releaser.join();
  EXPECT_LT(MillisecondsSince(start), 900);
  EXPECT_EQ(registry->manager.GetCount(), 0);
  // No "time out" or "terminate" line may appear: the worker left within the wait time, so nothing
  // had to be forced.
  EXPECT_EQ(Messages(log.Text()), (std::vector<std::string>{"start", "OK, clear", "end"}));
  ExpectThreadsBackTo(baseline);
}

// A thread that ignores every request to stop. KillAll gives up on it after the wait
// time, and the thread, when it finally leaves, touches only what it shares.
TEST(WexThreadManager, KillAllGivesUpOnAThreadThatNeverStops) {
  int baseline = ProcessThreadCount();
  wextest::LogCapture log;
  auto registry = std::make_shared<Registry>();
  // Makes the worker ignore the terminate flag, so only the release event can end it.
  registry->cooperative = false;
  uint32_t id = StartWorker(registry);
  ASSERT_NE(id, 0u);

  auto start = Clock::now();
  registry->manager.KillAll();
  int64_t took = MillisecondsSince(start);
  EXPECT_GE(took, 1000);  // 100 steps of at least 10 ms
  EXPECT_LT(took, 5000);
  EXPECT_EQ(registry->manager.GetCount(), 0);
  std::string ids = std::to_string(id);
  EXPECT_EQ(Messages(log.Text()), (std::vector<std::string>{"start", "time out", "target_thr[" + ids + "]",
                                                           "term_thr[" + ids + "]",
                                                           "terminate[" + ids +
                                                               "]:no forced stop on this system, the thread is "
                                                               "left to end by itself",
                                                           "end"}));
  EXPECT_FALSE(registry->left);

  // The owner lets go of everything; the stuck thread still holds what it uses.
  std::weak_ptr<Registry> watch = registry;
  // A separate reference to the event, since the registry pointer is given up before the event is
  // set.
  std::shared_ptr<CWexEvent> release = registry->release;
  registry.reset();
  // Only the worker's reference is left now, so the registry must still exist.
  ASSERT_FALSE(watch.expired());
  release->Set();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return watch.expired(); }, 10s));
  ExpectThreadsBackTo(baseline);
  // KillAll had already dropped the entry, so the worker's own Remove finds nothing to erase and
  // logs that.
  EXPECT_TRUE(log.Contains(") not erased(" + ids + ",0)\r\n")) << log.Text();
}

TEST(WexThreadManager, SetWaitTimeShortensKillAll) {
  int baseline = ProcessThreadCount();
  auto registry = std::make_shared<Registry>();
  registry->cooperative = false;
  ASSERT_NE(StartWorker(registry), 0u);
  registry->manager.SetWaitTime(100);
  auto start = Clock::now();
  registry->manager.KillAll();
  EXPECT_GE(MillisecondsSince(start), 100);
  // Below 900 ms rules out the default wait of 1000 ms, which proves that the new value was used.
  EXPECT_LT(MillisecondsSince(start), 900);
  EXPECT_EQ(registry->manager.GetCount(), 0);
  registry->release->Set();
  ExpectThreadsBackTo(baseline);
}

TEST(WexThreadManager, KillTerminatesAThreadThatOutstaysItsTimeout) {
  int baseline = ProcessThreadCount();
  wextest::LogCapture log;
  auto registry = std::make_shared<Registry>();  // cooperative: ends once terminated
  uint32_t id = StartWorker(registry);
  ASSERT_NE(id, 0u);

  auto start = Clock::now();
  // The long timeout exposes a wrong wait: an unknown id must return well before the 5000 ms are
  // over.
  registry->manager.Kill(id + 1, 5000);  // not registered: no wait
  EXPECT_LT(MillisecondsSince(start), 900);
  EXPECT_FALSE(log.Contains("time out"));
  EXPECT_EQ(registry->manager.GetCount(), 1);

  start = Clock::now();
  registry->manager.Kill(id, 0);  // still one step
  EXPECT_GE(MillisecondsSince(start), 10);
  // Kill drops the entry itself, so the count is 0 even if the worker has not left yet.
  EXPECT_EQ(registry->manager.GetCount(), 0);
  EXPECT_TRUE(log.Contains(") time out\r\n")) << log.Text();
  // Terminated, the cooperative thread leaves by itself.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return registry->left.load(); }, 10s));
  ExpectThreadsBackTo(baseline);
}

TEST(WexThreadManager, KillReturnsWhenTheThreadLeavesInTime) {
  int baseline = ProcessThreadCount();
  wextest::LogCapture log;
  auto registry = std::make_shared<Registry>();
  uint32_t id = StartWorker(registry);
  ASSERT_NE(id, 0u);
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    registry->release->Set();
  });
  // The timeout is far longer than the 30 ms until release, so only the worker's leaving can end
  // this call without a "time out" line.
  registry->manager.Kill(id, 10000);
  releaser.join();
  EXPECT_FALSE(log.Contains("time out"));
  EXPECT_FALSE(log.Contains("terminate["));
  EXPECT_EQ(registry->manager.GetCount(), 0);
  ExpectThreadsBackTo(baseline);
}

// --- CElapsedTimeW ------------------------------------------------------------------

TEST(ElapsedTime, StopAnswersTheSecondsSinceStart) {
  std::unique_ptr<CElapsedTime> watch(CElapsedTime::Create());
  auto* w = static_cast<CElapsedTimeW*>(watch.get());
  EXPECT_TRUE(w->uses_counter());
  watch->Start();
  std::this_thread::sleep_for(1500ms);
  double seconds = watch->Stop();
  EXPECT_GE(seconds, 1.5);
  // The upper limit is loose because a busy machine may wake the sleeper late; the lower one is
  // strict.
  EXPECT_LT(seconds, 4.0);
  // Exact comparison of doubles works here because both sides should be the same stored result,
  // not two measurements.
  EXPECT_EQ(w->elapsed(), seconds);
  // A restart counts from the restart.
  watch->Start();
  EXPECT_LT(watch->Stop(), 1.0);
}

}  // namespace
