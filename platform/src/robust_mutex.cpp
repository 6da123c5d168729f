#include "platform/robust_mutex.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <ctime>

#include <unistd.h>

// GCC names the thread sanitizer build with a macro, clang only through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define PLATFORM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_THREAD_SANITIZER 1
#endif
#endif

namespace platform {

namespace {

bool HeldByCallingThread(const pthread_mutex_t* mutex) {
  // glibc records the owner's kernel thread id in the mutex (a fixed part of its ABI).
  return __atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED) == static_cast<int>(gettid());
}

int ClockLock(pthread_mutex_t* mutex, uint32_t timeout_ms) {
#if defined(PLATFORM_THREAD_SANITIZER)
  // The thread sanitizer's runtime sees neither the monotonic-clock lock nor an
  // abandoned owner through a timed lock; it does through try-lock, so its build polls.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#else
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

}  // namespace

bool InitRobustMutex(pthread_mutex_t* mutex, bool process_shared) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = (!process_shared || pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0) &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 && pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

RobustLockResult LockRobustMutex(pthread_mutex_t* mutex, uint32_t timeout_ms) {
  int rc;
  if (timeout_ms == 0) rc = pthread_mutex_trylock(mutex);
  else if (timeout_ms == 0xFFFFFFFFu) rc = pthread_mutex_lock(mutex);
  else rc = ClockLock(mutex, timeout_ms);
  switch (rc) {
    case 0:
      return RobustLockResult::kAcquired;
    case EOWNERDEAD:
      if (pthread_mutex_consistent(mutex) != 0) return RobustLockResult::kFailed;
      return RobustLockResult::kAbandoned;
    case EBUSY:
    case ETIMEDOUT:
      return RobustLockResult::kTimedOut;
    default:
      return RobustLockResult::kFailed;
  }
}

bool UnlockRobustMutex(pthread_mutex_t* mutex) {
  if (!HeldByCallingThread(mutex)) return false;
  return pthread_mutex_unlock(mutex) == 0;
}

void ReleaseIfHeld(pthread_mutex_t* mutex) {
  while (HeldByCallingThread(mutex)) {
    if (pthread_mutex_unlock(mutex) != 0) break;
  }
}

}  // namespace platform
