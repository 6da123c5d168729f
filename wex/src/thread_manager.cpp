/*
 * Keeps a table of running threads by thread id and winds them down. A thread enters itself with
 * Add and leaves with Remove; Kill and KillAll give it time to do so, polling in short steps with
 * the lock released, and then call Terminate on what is left and drop the entries. The lock guards
 * the table and is held during OnRegister and Terminate.
 */
#include "wex/thread_manager.h"

#include "platform/clock.h"
#include "platform/thread.h"
#include "wex/file_log.h"
#include "wex/locks.h"

namespace {
constexpr uint32_t kStepMs = 10;
}  // namespace

CWexThreadManager::CWexThreadManager() : lock_(new CWexCritSec()) {}

// Neither waits for nor terminates threads: owners call KillAll first.
CWexThreadManager::~CWexThreadManager() { delete lock_; }

int CWexThreadManager::Add(CWexThreadW* thread) {
  if (thread == nullptr) return -1;
  lock_->Lock();
  // The id is the table key, so a thread without one gets the caller's id; Add therefore belongs
  // on the thread being added.
  if (thread->thread_id() == 0) {
    uint32_t id = platform::CurrentThreadId();
    thread->set_thread_id(id);
    WEX_LOG_INFO("null thread id(%d)", static_cast<int>(id));
    platform::SleepMilliseconds(kStepMs);
  }
  threads_[thread->thread_id()] = thread;
  thread->OnRegister(1);
  lock_->Unlock();
  return 0;
}

int CWexThreadManager::Remove(CWexThreadW* thread) {
  if (thread == nullptr) return -1;
  lock_->Lock();
  uint32_t id = thread->thread_id();
  size_t erased = threads_.erase(id);
  // This also happens when Kill or KillAll has already dropped the entry.
  if (erased != 1) WEX_LOG_ERROR("not erased(%d,%d)", static_cast<int>(id), static_cast<int>(erased));
  thread->OnRegister(0);
  lock_->Unlock();
  return 0;
}

void CWexThreadManager::Kill(uint32_t thread_id, uint32_t timeout_ms) {
  // An event that is never set: a sleeper that the lock is not held across.
  CWexEvent sleeper(1);
  uint64_t elapsed = 0;
  for (;;) {
    lock_->Lock();
    bool present = threads_.count(thread_id) != 0;
    lock_->Unlock();
    if (!present) break;
    sleeper.Wait(kStepMs);
    // Counts steps, not measured time: a time-out of 25 ends after the third step, at 30, and 0
    // still waits one step.
    elapsed += kStepMs;
    if (elapsed >= timeout_ms) {
      WEX_LOG_INFO("time out");
      break;
    }
  }
  lock_->Lock();
  // Looked up again because the thread may have removed itself since the last check.
  auto it = threads_.find(thread_id);
  if (it != threads_.end()) {
    if (it->second != nullptr) it->second->Terminate();
    threads_.erase(it);
  }
  lock_->Unlock();
}

void CWexThreadManager::KillAll() {
  WEX_LOG_INFO("start");
  CWexEvent sleeper(1);
  uint64_t elapsed = 0;
  lock_->Lock();
  size_t count = threads_.size();
  lock_->Unlock();
  while (count > 0) {
    sleeper.Wait(kStepMs);
    elapsed += kStepMs;
    if (elapsed >= GetWaitTime()) {
      WEX_LOG_INFO("time out");
      break;
    }
    lock_->Lock();
    count = threads_.size();
    lock_->Unlock();
  }
  lock_->Lock();
  if (!threads_.empty()) {
    for (auto& [id, thread] : threads_) {
      WEX_LOG_INFO("target_thr[%u]", id);
      if (thread != nullptr) {
        WEX_LOG_INFO("term_thr[%u]", thread->thread_id());
        thread->Terminate();
      }
    }
    threads_.clear();
  } else {
    WEX_LOG_INFO("OK, clear");
  }
  lock_->Unlock();
  WEX_LOG_INFO("end");
}

int CWexThreadManager::GetCount() {
  lock_->Lock();
  int count = static_cast<int>(threads_.size());
  lock_->Unlock();
  return count;
}
