#include "wex/task_manager.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/clock.h"
#include "wex/file_log.h"
#include "wex/locks.h"
#include "wex/thread.h"
#include "wex/thread_manager.h"

// The runner's state. The manager object and every running worker share it, so the
// manager can be destroyed while a worker is still finishing its pass.
struct CWexTaskManager::Core {
  explicit Core(TickSource t) : tick(std::move(t)) {}
  TickSource tick;
  CWexMutex lock;  // guards `tasks`; held while tasks run
  std::vector<CWexTask*> tasks;
  CWexThreadManager threads;
  CWexCritSec start_lock;  // guards `stop`
  // The stop signal of the newest worker. Each worker has its own, so a restart can
  // neither stop the new worker nor leave the old one running.
  std::shared_ptr<CWexEvent> stop;
};

// What one worker receives.
struct CWexTaskManager::Worker {
  std::shared_ptr<Core> core;
  std::shared_ptr<CWexEvent> stop;
};

CWexTaskManager::CWexTaskManager() : CWexTaskManager(TickSource(&platform::TickCount64)) {}

CWexTaskManager::CWexTaskManager(TickSource tick) : core_(std::make_shared<Core>(std::move(tick))) {}

CWexTaskManager::~CWexTaskManager() { Stop(); }

void CWexTaskManager::AddTask(CWexTask* task) {
  core_->lock.Lock();
  core_->tasks.push_back(task);
  core_->lock.Unlock();
}

void CWexTaskManager::RemoveTask(CWexTask* task) {
  core_->lock.Lock();
  std::erase(core_->tasks, task);
  core_->lock.Unlock();
}

int CWexTaskManager::Start() {
  core_->start_lock.Lock();
  if (core_->stop) core_->stop->Set();
  if (core_->threads.GetCount() > 0) platform::SleepMilliseconds(10);

  auto stop = std::make_shared<CWexEvent>(1);
  auto* worker = new Worker{core_, stop};
  auto* thread = new CWexThreadW();
  uint32_t error = thread->Create(nullptr, 0, &_qvl_task_manager_proc, worker, 0,
                                  kWexThreadSelfDelete | kWexThreadArgBlock);
  int result = 0;
  if (error != 0) {
    WEX_LOG_ERROR("error[%u]:create task manager thread", error);
    delete thread;
    delete worker;
    result = -1;
  } else {
    core_->stop = std::move(stop);
  }
  core_->start_lock.Unlock();
  return result;
}

void CWexTaskManager::Stop() {
  core_->start_lock.Lock();
  if (core_->stop) core_->stop->Set();
  core_->start_lock.Unlock();
}

bool CWexTaskManager::IsDue(int32_t period_s, uint64_t last_run_ms, uint64_t now_ms) {
  // A negative period is sign-extended and so is never reached.
  uint64_t period_ms = static_cast<uint64_t>(static_cast<int64_t>(period_s) * 1000);
  return now_ms - last_run_ms >= period_ms;
}

void CWexTaskManager::RunDueTasks() { RunPass(*core_); }

void CWexTaskManager::RunPass(Core& core) {
  core.lock.Lock();
  // Index, not iterator: a task may add or remove tasks from its own doJob (the lock
  // is recursive), which would invalidate iterators.
  for (size_t i = 0; i < core.tasks.size(); ++i) {
    CWexTask* task = core.tasks[i];
    if (task == nullptr) continue;
    uint64_t now = core.tick();
    if (IsDue(task->period, task->last_run, now)) {
      task->last_run = now;
      task->doJob();
    }
  }
  core.lock.Unlock();
}

CWexThreadManager& CWexTaskManager::threads() { return core_->threads; }

uint32_t CWexTaskManager::_qvl_task_manager_proc(void* argument) {
  if (argument == nullptr) {
    WEX_LOG_ERROR("error:invalid argument");
    return 0xFFFFFFFFu;
  }
  auto* block = static_cast<WexThreadArgs*>(argument);
  std::unique_ptr<Worker> worker(static_cast<Worker*>(block->argument));
  CWexThreadW* thread = block->thread;
  // Only the shared state is used: the manager object may be gone by now.
  Core& core = *worker->core;

  core.threads.Add(thread);
  WEX_LOG_INFO("start");
  uint32_t result = 0;
  uint32_t timeout = 0;
  for (;;) {
    int answer = worker->stop->Wait(timeout);
    timeout = kTickMs;
    if (answer == kWexWaitTimedOut) {
      RunPass(core);
      continue;
    }
    if (answer == kWexWaitAcquired) {
      WEX_LOG_INFO("stop:i got it");
      worker->stop->Reset();
      result = 0;
    } else {
      WEX_LOG_ERROR("error[%u]:wait for object", static_cast<unsigned>(errno));
      result = 0xFFFFFFFFu;
    }
    break;
  }
  core.threads.Remove(thread);
  WEX_LOG_INFO("end[0x%08X]", result);
  if ((thread->flags() & kWexThreadSelfDelete) != 0) delete thread;
  return result;
}
