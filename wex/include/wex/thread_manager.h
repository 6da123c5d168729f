// The registry of running threads, by thread id, that lets an owner wait for its
// threads at shutdown and stop those that do not end in time. It does not own the
// thread objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "wex/thread.h"

class CWexCritSec;

// The registry of running threads, by thread id. Thread procedures Add their object
// first and Remove it last. Owners hold the manager for as long as any thread that
// uses it may still run.
class CWexThreadManager {
 public:
  CWexThreadManager();
  virtual ~CWexThreadManager();
  CWexThreadManager(const CWexThreadManager&) = delete;
  CWexThreadManager& operator=(const CWexThreadManager&) = delete;

  // Registers the thread under its id (a thread without an id gets the caller's);
  // an existing entry is overwritten. Answers 0, or -1 for a null thread.
  int Add(CWexThreadW* thread);
  // Erases the thread's id. Answers 0, or -1 for a null thread.
  int Remove(CWexThreadW* thread);
  // Waits in 10 ms steps for the id to leave the registry, at most `timeout_ms`
  // (at least one step), then terminates and erases what is still registered.
  void Kill(uint32_t thread_id, uint32_t timeout_ms);
  // Waits in 10 ms steps, at most the wait time, for the registry to empty, then
  // terminates every thread still registered and clears it.
  void KillAll();
  int GetCount();
  void SetWaitTime(uint32_t wait_ms) { wait_ms_.store(wait_ms, std::memory_order_relaxed); }
  uint32_t GetWaitTime() const { return wait_ms_.load(std::memory_order_relaxed); }

 private:
  CWexCritSec* lock_;
  std::atomic<uint32_t> wait_ms_{1000};
  std::map<uint32_t, CWexThreadW*> threads_;
};
