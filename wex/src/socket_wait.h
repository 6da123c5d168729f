// Readiness waits and mode switches shared by the socket and the proxy handshakes.
// Waits use poll, so descriptors above 1023 are fine.
#pragma once

#include <cstdint>

#include "wex/socket.h"

namespace wex::sockio {

enum class Wait { kReady, kTimeout, kCancelled, kFailed };

inline constexpr int kCancelSliceMs = 50;

// Waits for `events` (POLLIN, POLLOUT) on `fd`. A time-out below 1 waits for ever.
// With a cancel test the wait runs in 50 ms slices, counted against the time-out, and
// the test is called after each empty slice. kFailed leaves the Winsock error set.
Wait WaitFor(int fd, short events, int timeout_ms, CWexSocketCancel cancel, void* context,
             short* revents = nullptr);

// Switches O_NONBLOCK; failures are ignored (the next call reports them).
void SetNonBlocking(int fd, bool non_blocking);

// One send/recv that never raises SIGPIPE and retries on EINTR; -1 sets the Winsock error.
long SendSome(int fd, const void* data, size_t length, int flags = 0);
long RecvSome(int fd, void* data, size_t length, int flags = 0);

}  // namespace wex::sockio
