// Transfers: a buffer or a header and a body sent whole, a count of bytes received
// whole, and the drain of a graceful close. Each that waits leaves the socket blocking; a
// gathered send that goes out at once leaves it as it was.
#include <cerrno>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/socket_errors.h"
#include "socket_internal.h"
#include "wex/file_log.h"
#include "wex/socket.h"

using namespace wex::socket_detail;

namespace {

// Moves whole buffers over the connected socket. The public send and receive calls are thin
// entries to three loops, SendOne, SendTwo and Receive, which repeat partial transfers until the
// requested count is done. When the socket would block, TransferMode decides whether that already
// is the time-out or whether the loop polls and tries again. The time-out applies to each wait and
// not to the whole transfer, so a slow peer that keeps moving bytes can stretch a call far beyond
// it. DoGracefulTermination stands apart: it reads and discards until the peer closes.
constexpr uint32_t kRecvFailed = wex::kSocketRecvFailed;
constexpr uint32_t kSendFailed = wex::kSocketSendFailed;

// After a send that moved nothing: 0 once the socket takes more, else the send's code.
uint32_t AwaitSendRoom(int fd, int timeout_ms, int error, const TransferMode& mode, CWexSocketCancel cancel,
                       void* context) {
  // Only "would block" can be cured by waiting; any other error ends the transfer with its own
  // code.
  if (error != platform::kWsaEwouldblock) {
    WEX_LOG_ERROR("error[%u]:send(socket=%d)", U(error), fd);
    return Code(kSendFailed, error);
  }
  WEX_LOG_DEBUG("send timeout");
  // The blocking call has already waited the full time-out in the kernel, so polling here would
  // wait a second time.
  if (mode.kernel_timed()) return WaitFailure(kSendFailed, Wait::kTimeout, timeout_ms);
  Wait wait = wex::sockio::WaitFor(fd, POLLOUT, timeout_ms, cancel, context);
  return wait == Wait::kReady ? 0 : WaitFailure(kSendFailed, wait, timeout_ms);
}

}  // namespace

// Without a connect time-out the socket's mode is left as it is, which decides whether the reads
// in DoGracefulTermination can block.
void CWexSocket::SetTransferMode() {
  if (m_connectTimeout != 0) wex::sockio::SetNonBlocking(m_socket, true);
}

uint32_t CWexSocket::SendData(const void* buffer, int length) { return SendOne(buffer, length, nullptr, nullptr); }

uint32_t CWexSocket::SendDataWithCB(const void* buffer, int length, CWexSocketCancel cancel, void* context) {
  return SendOne(buffer, length, cancel, context);
}

uint32_t CWexSocket::SendOne(const void* buffer, int length, CWexSocketCancel cancel, void* context) {
  if (buffer == nullptr || length < 1) {
    WEX_LOG_ERROR("error:invalid argument(%s,%d)", buffer == nullptr ? "null" : "buffer", length);
    return kInvalidArgument;
  }
  // Lives until the function returns, so its destructor restores the socket on every path out of
  // the loop. A cancel test selects the polling mode, because a call blocked in the kernel could
  // not run it.
  TransferMode mode(m_socket, m_connectTimeout, cancel != nullptr, SO_SNDTIMEO, m_sendTimeout);
  const auto* p = static_cast<const char*>(buffer);
  size_t rest = static_cast<size_t>(length);
  for (;;) {
    long n = wex::sockio::SendSome(m_socket, p, rest, mode.call_flags());
    if (n > 0 && static_cast<size_t>(n) == rest) {
      WEX_LOG_DEBUG("sending completed(%d)", length);
      return 0;
    }
    // A partial send moves the window: of 1000 bytes with 600 taken, p advances by 600, rest
    // becomes 400 and the log shows 600/1000.
    if (n > 0) {
      p += n;
      rest -= static_cast<size_t>(n);
      WEX_LOG_DEBUG("sent data = %d/%d", length - static_cast<int>(rest), length);
      continue;
    }
    int error = LastError();
    // At least one byte is still due here, so zero is not an empty send that succeeded; it ends
    // the call instead of looping forever.
    if (n == 0) {
      WEX_LOG_ERROR("error[%u]:maybe no data sent", U(error));
      return Code(kSendFailed, error);
    }
    // A zero answer means there is room again. Nothing was moved, so the next round repeats the
    // send with the same p and rest.
    if (uint32_t failed = AwaitSendRoom(m_socket, m_sendTimeout, error, mode, cancel, context)) return failed;
  }
}

uint32_t CWexSocket::SendMsg(const WexBuf* first, const WexBuf* second) {
  return SendTwo(first, second, nullptr, nullptr);
}

// A process-wide stop test takes precedence over the caller's cancel, yet it is called with the
// caller's context.
uint32_t CWexSocket::SendMsgWithCB(const WexBuf* first, const WexBuf* second, CWexSocketCancel cancel,
                                   void* context) {
  CWexSocketCancel stop_test = Settings().send_stop_test.load();
  return SendTwo(first, second, stop_test != nullptr ? stop_test : cancel, context);
}

uint32_t CWexSocket::SendTwo(const WexBuf* first, const WexBuf* second, CWexSocketCancel cancel, void* context) {
  // A null buf is accepted when its len is 0, so either part may be empty.
  if (first == nullptr || second == nullptr || (first->buf == nullptr && first->len != 0) ||
      (second->buf == nullptr && second->len != 0)) {
    WEX_LOG_ERROR("error:invalid argument(%s,%s)", first == nullptr ? "null" : "first",
                  second == nullptr ? "null" : "second");
    return kInvalidArgument;
  }
  const size_t total = static_cast<size_t>(first->len) + second->len;
  // The bytes from `sent` on, in one call.
  const auto send_from = [&](size_t sent, int flags) {
    iovec parts[2];
    int count = 0;
    // With 10 header and 90 body bytes, sent = 4 gives the 6 header bytes left plus the whole
    // body; sent = 30 gives one part, the body from offset 20 with 70 bytes. Either way the parts
    // add up to total - sent.
    if (sent < first->len) {
      parts[count++] = {first->buf + sent, first->len - sent};
      parts[count++] = {second->buf, second->len};
    } else {
      parts[count++] = {second->buf + (sent - first->len), total - sent};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    long n;
    do {
      // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that
      // would by default end the process.
      n = sendmsg(m_socket, &message, MSG_NOSIGNAL | flags);
    } while (n < 0 && errno == EINTR);
    return n;
  };
  // Most messages fit the socket's buffer at once: one call that cannot block, and the
  // socket's mode and time-outs stay as they are. Only a message that does not fit
  // sends the rest in the transfer mode, with its waits.
  size_t sent = 0;
  // Empty during the first attempt. Once filled it stays until return, and its destructor then
  // restores the socket.
  std::optional<TransferMode> mode;
  for (;;) {
    const size_t rest = total - sent;
    const long n = send_from(sent, mode ? mode->call_flags() : MSG_DONTWAIT);
    if (n >= 0) {
      if (static_cast<size_t>(n) > rest) {
        WEX_LOG_ERROR("sending overflow(%d/%d)", static_cast<int>(n), static_cast<int>(rest));
        return kSendFailed;
      }
      // Must come before the zero test: when both parts are empty, rest and n are both 0 and the
      // call succeeds.
      if (static_cast<size_t>(n) == rest) return 0;
      if (n == 0) {
        WEX_LOG_ERROR("sending impossible");
        return kSendFailed;
      }
      sent += static_cast<size_t>(n);
      WEX_LOG_DEBUG("sent data=%d/%d", static_cast<int>(sent), static_cast<int>(total));
      if (!mode) mode.emplace(m_socket, m_connectTimeout, cancel != nullptr, SO_SNDTIMEO, m_sendTimeout);
      continue;
    }
    int error = platform::CaptureSocketError();
    if (!mode) {
      if (error != platform::kWsaEwouldblock) {
        WEX_LOG_ERROR("error[%u]:send(socket=%d)", U(error), m_socket);
        return Code(kSendFailed, error);
      }
      // Full for now, not timed out: the next call goes in the transfer mode.
      mode.emplace(m_socket, m_connectTimeout, cancel != nullptr, SO_SNDTIMEO, m_sendTimeout);
      continue;
    }
    // With the mode in place, "would block" means a time-out or a need to poll, unlike on the
    // first attempt, where it only led here.
    if (uint32_t failed = AwaitSendRoom(m_socket, m_sendTimeout, error, *mode, cancel, context)) return failed;
  }
}

uint32_t CWexSocket::RecvData(void* buffer, int length) { return Receive(buffer, length, nullptr, nullptr); }

uint32_t CWexSocket::RecvDataWithCB(void* buffer, int length, CWexSocketCancel cancel, void* context) {
  return Receive(buffer, length, cancel, context);
}

// Succeeds only when all length bytes have arrived. On failure the buffer may hold a first part of
// the data, and its size is not reported to the caller.
uint32_t CWexSocket::Receive(void* buffer, int length, CWexSocketCancel cancel, void* context) {
  if (buffer == nullptr || length < 1) {
    WEX_LOG_ERROR("error:invalid argument(%s,%d)", buffer == nullptr ? "null" : "buffer", length);
    return kInvalidArgument;
  }
  TransferMode mode(m_socket, m_connectTimeout, cancel != nullptr, SO_RCVTIMEO, m_recvTimeout);
  auto* p = static_cast<char*>(buffer);
  size_t rest = static_cast<size_t>(length);
  for (;;) {
    long n = wex::sockio::RecvSome(m_socket, p, rest, mode.call_flags());
    if (n > 0 && static_cast<size_t>(n) == rest) {
      WEX_LOG_DEBUG("receiving completed");
      return 0;
    }
    if (n > 0) {
      p += n;
      rest -= static_cast<size_t>(n);
      WEX_LOG_DEBUG("received data = %d/%d", length - static_cast<int>(rest), length);
      continue;
    }
    // Since rest is at least 1, zero means the peer has closed its sending side. This is kClosed
    // even if part of the data came before.
    if (n == 0) {
      WEX_LOG_ERROR("error:socket closed(socket=%d)", m_socket);
      return kClosed;
    }
    int error = LastError();
    if (error != platform::kWsaEwouldblock) {
      WEX_LOG_ERROR("error[%u]:recv(socket=%d)", U(error), m_socket);
      return Code(kRecvFailed, error);
    }
    WEX_LOG_DEBUG("recv timeout");
    if (mode.kernel_timed()) return WaitFailure(kRecvFailed, Wait::kTimeout, m_recvTimeout);
    Wait wait = wex::sockio::WaitFor(m_socket, POLLIN, m_recvTimeout, cancel, context);
    if (wait != Wait::kReady) return WaitFailure(kRecvFailed, wait, m_recvTimeout);
  }
}

// The scratch buffer only takes in what the peer still sends; each read overwrites the last, so
// its size affects the number of reads and not the result.
uint32_t CWexSocket::DoGracefulTermination(void* scratch, int length) {
  if (scratch == nullptr || length < 1) {
    WEX_LOG_ERROR("error:invalid argument(%s,%d)", scratch == nullptr ? "null" : "buffer", length);
    return kInvalidArgument;
  }
  WEX_LOG_INFO("start");
  SetTransferMode();
  uint32_t code = 0;
  for (;;) {
    // No flags are given, so the socket's own mode decides whether this read waits.
    long n = wex::sockio::RecvSome(m_socket, scratch, static_cast<size_t>(length));
    if (n > 0) continue;
    if (n == 0) {
      WEX_LOG_INFO("normal socket closed(socket=%d)", m_socket);
      break;
    }
    int error = LastError();
    if (error != platform::kWsaEwouldblock) {
      WEX_LOG_ERROR("error[%u]:recv(socket=%d)", U(error), m_socket);
      code = Code(kRecvFailed, error);
      break;
    }
    pollfd entry{m_socket, POLLIN, 0};
    // A zero time-out makes this a check, not a wait: it catches data that arrived just after the
    // read. If there is none, the drain ends at once with the time-out code.
    int ready = poll(&entry, 1, 0);
    if (ready < 0) {
      error = platform::CaptureSocketError();
      WEX_LOG_ERROR("error[%u]:socket multiplexing", U(error));
      code = Code(kRecvFailed, error);
      break;
    }
    if (ready == 0) {
      error = Timeout();
      WEX_LOG_ERROR("error[%u]:socket time out", U(error));
      code = Code(kRecvFailed, error);
      break;
    }
  }
  WEX_LOG_INFO("end[0x%08X]", code);
  // The loop leaves by break and never by return, so the socket is set back to blocking after a
  // failure too.
  wex::sockio::SetNonBlocking(m_socket, false);
  return code;
}

