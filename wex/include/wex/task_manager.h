// The periodic task runner: one worker thread that, on a 2-second tick, runs every
// registered task whose period has passed since its last run, one after another in
// registration order. The runner does not own its tasks; their creator removes and
// deletes them after Stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class CWexThreadManager;

// A periodic job. Subclasses set the period in their constructor.
class CWexTask {
 public:
  virtual ~CWexTask() = default;
  virtual int doJob() = 0;  // the result is not used

  int32_t period = 0;     // seconds between runs
  uint64_t last_run = 0;  // tick (ms) of the last start of doJob; 0 for a new task
};

class CWexTaskManager {
 public:
  // The millisecond tick the runner schedules by.
  using TickSource = std::function<uint64_t()>;

  inline static constexpr uint32_t kTickMs = 2000;

  CWexTaskManager();
  // For tests: schedules by `tick` instead of the monotonic clock.
  explicit CWexTaskManager(TickSource tick);
  // Signals the worker to stop; a worker inside a pass finishes it first. What the
  // worker uses stays alive until it has left.
  ~CWexTaskManager();
  CWexTaskManager(const CWexTaskManager&) = delete;
  CWexTaskManager& operator=(const CWexTaskManager&) = delete;

  // Blocks while a pass runs. A task added twice is listed twice.
  void AddTask(CWexTask* task);
  // Removes every entry equal to `task`; blocks while a pass runs, so that afterwards
  // the task is neither running nor run again.
  void RemoveTask(CWexTask* task);
  // Starts a new worker; a worker already running is told to stop and ends after its
  // current pass. Answers 0, or -1 when the thread cannot be started.
  int Start();
  // Tells the worker to stop; it does not wait for it.
  void Stop();

  // One pass, as the worker runs it on each tick: under the lock, reads the tick for
  // each task in list order and runs the task when it is due at that tick.
  void RunDueTasks();
  // A task is due when at least its period has passed since its last run.
  static bool IsDue(int32_t period_s, uint64_t last_run_ms, uint64_t now_ms);

  // The registry that holds the worker while it runs.
  CWexThreadManager& threads();

 private:
  struct Core;
  struct Worker;
  static void RunPass(Core& core);
  static uint32_t _qvl_task_manager_proc(void* argument);

  std::shared_ptr<Core> core_;
};
