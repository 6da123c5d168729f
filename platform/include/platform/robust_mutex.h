// Robust, recursive pthread mutexes: the stand-in for Windows kernel
// mutexes. A mutex whose owner thread (or process, when shared) ended while holding
// it passes to the next locker, marked as abandoned and made consistent again.
#pragma once

#include <cstdint>

#include <pthread.h>

namespace platform {

enum class RobustLockResult { kAcquired, kAbandoned, kTimedOut, kFailed };

// Initialises `mutex` as robust and recursive, shared between processes when asked.
bool InitRobustMutex(pthread_mutex_t* mutex, bool process_shared);
// 0 ms only tries; 0xFFFFFFFF waits for ever; other waits run on the monotonic clock.
RobustLockResult LockRobustMutex(pthread_mutex_t* mutex, uint32_t timeout_ms);
// Releases one level. False, with nothing done, when the calling thread is not the owner.
bool UnlockRobustMutex(pthread_mutex_t* mutex);
// Releases every level the calling thread holds. A held robust mutex stays linked
// into its owner thread's robust list, so this must run before its memory goes.
void ReleaseIfHeld(pthread_mutex_t* mutex);

}  // namespace platform
