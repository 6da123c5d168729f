// Native threads. Threads start detached: whoever needs to know when a thread has ended
// waits for a signal the thread itself sets, which can be waited for any number of
// times and with a time-out (a join can be neither).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The kernel's id of the calling thread (as shown in log lines and /proc).
uint32_t CurrentThreadId();

// Runs `entry(context)` on a new detached thread whose stack holds `stack_bytes`
// (raised to the system's minimum). Answers 0, or the error number Windows
// gives: 8 (not enough resources), 87 (invalid parameter), 5 (access denied).
uint32_t StartDetachedThread(size_t stack_bytes, void (*entry)(void*), void* context);

}  // namespace platform
