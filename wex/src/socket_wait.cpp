/*
 * Wraps poll, fcntl, send and recv for callers that expect Winsock errors. WaitFor picks between
 * one long poll and a chain of short ones with a cancel test between them, both through PollOnce.
 * When poll, send or recv fails for a reason other than EINTR, the error is captured before -1 or
 * kFailed goes back.
 */
#include "socket_wait.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/socket_errors.h"

namespace wex::sockio {
namespace {

// One poll that retries on EINTR within the same deadline. Answers poll's count.
int PollOnce(int fd, short events, int timeout_ms, short* revents) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd entry{fd, events, 0};
    int n = poll(&entry, 1, timeout_ms);
    if (n >= 0) {
      if (revents != nullptr) *revents = entry.revents;
      return n;
    }
    if (errno != EINTR) {
      platform::CaptureSocketError();
      return -1;
    }
    // An interrupted poll has used up part of the time, so only the rest is waited for: 200 ms
    // interrupted after 80 goes on with 120. A negative time-out stays endless.
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout_ms = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

}  // namespace

Wait WaitFor(int fd, short events, int timeout_ms, CWexSocketCancel cancel, void* context, short* revents) {
  if (cancel == nullptr) {
    // PollOnce waits without end only on a negative value, so 0 becomes -1 here and does not mean
    // a quick look.
    int n = PollOnce(fd, events, timeout_ms < 1 ? -1 : timeout_ms, revents);
    if (n < 0) return Wait::kFailed;
    return n == 0 ? Wait::kTimeout : Wait::kReady;
  }
  int waited = 0;
  for (;;) {
    int n = PollOnce(fd, events, kCancelSliceMs, revents);
    if (n < 0) return Wait::kFailed;
    if (n > 0) return Wait::kReady;
    // Time is counted in whole slices: a time-out of 120 ends after the third, at 150. It is
    // tested before the cancel, so it wins when both apply.
    waited += kCancelSliceMs;
    if (timeout_ms >= 1 && waited >= timeout_ms) return Wait::kTimeout;
    if (cancel(context) != 0) return Wait::kCancelled;
  }
}

void SetNonBlocking(int fd, bool non_blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags) fcntl(fd, F_SETFL, wanted);
}

long SendSome(int fd, const void* data, size_t length, int flags) {
  for (;;) {
    long n = send(fd, data, length, MSG_NOSIGNAL | flags);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    platform::CaptureSocketError();
    return -1;
  }
}

long RecvSome(int fd, void* data, size_t length, int flags) {
  for (;;) {
    long n = recv(fd, data, length, flags);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    platform::CaptureSocketError();
    return -1;
  }
}

}  // namespace wex::sockio
