/*
 * Sends HTTP/1.1 requests over one TCP socket and hands the replies to callbacks. A request is
 * begun, given headers and finished, which sends it and connects first if there is no socket;
 * SendRequest does all of this in one call. Each begun request queues a response object, and pump
 * feeds received bytes to the oldest one, so replies are matched to requests by order. The
 * responses report back to the connection as their sink, which passes the events on to the
 * callbacks. Failures answer -1 and leave their text in error_.
 */
#include "wex/http/http_connection.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <chrono>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/socket_errors.h"
#include "wex/strings.h"

namespace wex::http {
namespace {

// Changes only the O_NONBLOCK flag and keeps the socket's other status flags.
bool SetBlocking(int socket, bool blocking) {
  int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(socket, F_SETFL, flags) == 0;
}

bool SetTimeoutOption(int socket, int option, int ms) {
  // The option takes seconds and microseconds: 1500 ms become 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Answers the socket's pending error as a WSA code, 0 when there is none. Reading SO_ERROR also
// clears it, so a caller must keep the answer.
int PendingSocketError(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return platform::WsaFromErrno(errno);
  return error == 0 ? 0 : platform::WsaFromErrno(error);
}

// A CR or LF would let the text end the line early and smuggle in headers of its own.
bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

}  // namespace

std::string HostField(const std::string& host, int port) {
  // Port 80 is the HTTP default and is left out; port 8080 gives "host:8080".
  return port == 80 ? host : host + ":" + std::to_string(port);
}

// Answers 1 when poll reports an event, 0 on time-out and -1 on failure; `ready` is written only
// with the answer 1. A negative time-out waits without limit.
int PollSocket(int socket, unsigned events, int timeout_ms, unsigned* ready) {
  pollfd fd{socket, 0, 0};
  if (events & kPollReadable) fd.events |= POLLIN;
  if (events & kPollWritable) fd.events |= POLLOUT;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait = timeout_ms;
    if (timeout_ms >= 0) {
      // After a signal only the rest is waited for: a 1000 ms wait interrupted at 400 ms goes on
      // for about 600 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int n = ::poll(&fd, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      platform::CaptureSocketError();
      return -1;
    }
    if (n == 0) return 0;
    // poll reports a bad descriptor through this bit and not through its return value.
    if (fd.revents & POLLNVAL) {
      platform::WsaSetLastError(platform::kWsaEnotsock);
      return -1;
    }
    unsigned bits = 0;
    // A hang-up reads as readable: the receive then sees the close.
    if ((events & kPollReadable) && (fd.revents & (POLLIN | POLLHUP))) bits |= kPollReadable;
    if ((events & kPollWritable) && (fd.revents & POLLOUT)) bits |= kPollWritable;
    if (fd.revents & POLLERR) bits |= kPollError;
    if (ready != nullptr) *ready = bits;
    return 1;
  }
}

HttpConnection::HttpConnection(std::string host, int port) : HttpConnection(std::move(host), port, Options()) {}

HttpConnection::HttpConnection(std::string host, int port, Options options)
    : host_(std::move(host)), port_(port), options_(options) {}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::setcallbacks(BeginCallback begin, DataCallback data, CompleteCallback complete, void* user) {
  begin_ = begin;
  data_ = data;
  complete_ = complete;
  user_ = user;
}

// Formats the text into error_, cut at 1023 characters, and answers -1 so that callers can return
// the call itself.
int HttpConnection::SetError(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  error_ = text;
  return -1;
}

// A time-out of 5 s gives 5000; below 1 s the limit from the options applies.
int HttpConnection::WaitLimitMs() const {
  return timeout_seconds_ >= 1 ? timeout_seconds_ * 1000 : options_.unbounded_wait_limit_ms;
}

// Resolves the host, opens a socket and connects within the wait limit. The socket is non-blocking
// only during the connect and is set back to blocking on success, since sends and receives rely on
// the time-outs set below.
int HttpConnection::connect() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  std::string service = std::to_string(port_);
  int rc = getaddrinfo(host_.c_str(), service.c_str(), &hints, &results);
  if (rc != 0) {
    int wsa = platform::WsaFromAddrInfoError(rc, errno);
    platform::WsaSetLastError(wsa);
    return SetError("error(%d,%d):getaddrinfo([%s]:%d)", rc, wsa, host_.c_str(), port_);
  }
  addrinfo* chosen = nullptr;
  int socket_error = 0;
  // Takes the first address for which a socket can be created; the connect below is tried on that
  // one alone.
  for (addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    socket_ = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (socket_ >= 0) {
      chosen = ai;
      break;
    }
    socket_error = platform::CaptureSocketError();
  }
  if (chosen == nullptr) {
    freeaddrinfo(results);
    socket_ = -1;
    return SetError("error(%d):socket()", socket_error);
  }
  // The time-outs of sends and receives; with none given the wait limit stands in, so
  // that a server that stops reading cannot block a send for ever.
  int wait_ms = WaitLimitMs();
  if (!SetTimeoutOption(socket_, SO_SNDTIMEO, wait_ms)) {
    // close() sets socket_ to -1, so the number is copied for the error text.
    int s = socket_;
    freeaddrinfo(results);
    close();
    return SetError("error SO_SNDTIMEO(sock=%d)", s);
  }
  if (!SetTimeoutOption(socket_, SO_RCVTIMEO, wait_ms)) {
    int s = socket_;
    freeaddrinfo(results);
    close();
    return SetError("error SO_RCVTIMEO(sock=%d)", s);
  }
  SetBlocking(socket_, false);
  rc = ::connect(socket_, chosen->ai_addr, chosen->ai_addrlen);
  // errno is saved at once, before freeaddrinfo can change it. The list itself must live until the
  // connect, because `chosen` points into it.
  int connect_errno = errno;
  freeaddrinfo(results);
  if (rc == 0) {
    SetBlocking(socket_, true);
    return 0;
  }
  int wsa = platform::WsaFromErrno(connect_errno);
  // The connect is still under way. Poll tells when it has ended, and only SO_ERROR tells whether
  // it succeeded.
  if (connect_errno == EINPROGRESS || connect_errno == EWOULDBLOCK) {
    unsigned ready = 0;
    int polled = PollSocket(socket_, kPollReadable | kPollWritable, wait_ms, &ready);
    if (polled == 1) {
      int pending = PendingSocketError(socket_);
      if ((ready & kPollError) == 0 && pending == 0) {
        SetBlocking(socket_, true);
        return 0;
      }
      int s = socket_;
      close();
      platform::WsaSetLastError(pending);
      return SetError("connect()(sock=%d,err=%d,revents=%08X)", s, pending, ready);
    }
    int s = socket_;
    close();
    int err = polled == 0 ? platform::kWsaEtimedout : platform::WsaGetLastError();
    platform::WsaSetLastError(err);
    return SetError("connect()(sock=%d,err=%d)", s, err);
  }
  int s = socket_;
  close();
  platform::WsaSetLastError(wsa);
  return SetError("connect()(sock=%d,err=%d)", s, wsa);
}

// Also drops the waiting responses and any header lines not yet sent, so the next request starts
// afresh. Calling it again does no harm.
void HttpConnection::close() {
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
  responses_.clear();
  lines_.clear();
  request_state_ = 0;
}

// Opens the header phase, request_state_ 1, which lasts until FinishHeaders; a second request
// cannot begin before that. Nothing is sent yet.
int HttpConnection::BeginRequest(const char* method, const char* path) {
  if (request_state_ != 0) return SetError("Request already issued");
  // Replaces whatever the caller passed, even null, so it must come before the null check.
  if (options_.post_only) method = "POST";
  if (method == nullptr || path == nullptr || HasLineBreak(method) || HasLineBreak(path)) {
    return SetError("invalid request line");
  }
  lines_.clear();
  lines_.push_back(std::string(method) + " " + path + " HTTP/1.1");
  lines_.push_back("Host: " + HostField(host_, port_));
  // Asks the server for a body without compression.
  lines_.push_back("Accept-Encoding: identity");
  responses_.push_back(std::make_unique<HttpResponse>(method, static_cast<ResponseSink*>(this)));
  request_state_ = 1;
  return 0;
}

int HttpConnection::putheader(const char* name, const char* value) {
  if (request_state_ != 1 || name == nullptr || value == nullptr || HasLineBreak(name) || HasLineBreak(value)) {
    return SetError("putheader() failed");
  }
  lines_.push_back(std::string(name) + ": " + value);
  return 0;
}

// Joins the lines into one message, ended by the empty line that closes the headers. The state
// returns to 0 before the send, so the header phase is over even if sending fails.
int HttpConnection::FinishHeaders() {
  if (request_state_ != 1) return SetError("Cannot send header");
  std::string message;
  for (const std::string& line : lines_) {
    message += line;
    message += "\r\n";
  }
  message += "\r\n";
  lines_.clear();
  request_state_ = 0;
  return SendAll(reinterpret_cast<const uint8_t*>(message.data()), message.size());
}

int HttpConnection::SendBody(const uint8_t* data, size_t length) { return SendAll(data, length); }

// Connects first when there is no socket, then sends until every byte is taken.
int HttpConnection::SendAll(const uint8_t* data, size_t length) {
  if (socket_ < 0 && connect() != 0) return -1;
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the process.
    ssize_t n = ::send(socket_, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? platform::CaptureSocketError() : platform::kWsaEconnaborted;
      return SetError("send()(sock=%d,err=%d)", socket_, err);
    }
    // send may take only part of the data; the loop goes on with the rest.
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int HttpConnection::SendRequest(const char* method, const char* path, const char* const* headers,
                                const uint8_t* body, size_t length) {
  if (BeginRequest(method, path) != 0) return -1;
  bool has_length = false;
  for (const char* const* h = headers; h != nullptr && h[0] != nullptr; h += 2) {
    if (wex::EqualsIgnoreCase(h[0], "content-length")) has_length = true;
  }
  // The caller's own Content-Length wins. A non-null body of length 0 still gets "Content-Length:
  // 0".
  if (body != nullptr && !has_length) {
    if (putheader("Content-Length", std::to_string(length).c_str()) != 0) return -1;
  }
  for (const char* const* h = headers; h != nullptr && h[0] != nullptr; h += 2) {
    if (putheader(h[0], h[1]) != 0) {
      // Takes back the begun request. Its response is the last in the queue, so those of earlier
      // requests stay.
      request_state_ = 0;
      lines_.clear();
      responses_.pop_back();
      return -1;
    }
  }
  if (FinishHeaders() != 0) return -1;
  if (body != nullptr && length > 0) return SendBody(body, length);
  return 0;
}

// Waits for and processes one receive of at most 2048 bytes, so callers repeat it until their
// responses are complete. With no response waiting it answers 0 at once.
int HttpConnection::pump() {
  if (responses_.empty()) return 0;
  if (socket_ < 0) return SetError("invalid sock(sock=%d)", socket_);
  // A time-out below 1 s once meant "test without waiting", which made the caller's
  // loop spin; the wait now blocks, up to the wait limit.
  int wait_ms = WaitLimitMs();
  unsigned ready = 0;
  int polled = PollSocket(socket_, kPollReadable, wait_ms, &ready);
  if (polled < 0) {
    return timeout_seconds_ >= 1 ? SetError("poll(sock=%d,err=%d)", socket_, platform::WsaGetLastError())
                                 : SetError("select(sock=%d,err=%d)", socket_, platform::WsaGetLastError());
  }
  // The queue and the socket are left as they are after a time-out.
  if (polled == 0) return SetError("poll timeout(sock=%d,timeout=%d[ms])", socket_, wait_ms);
  if (ready & kPollError) {
    return SetError("something wrong happened(sock=%d,err=%d)", socket_, PendingSocketError(socket_));
  }

  uint8_t buffer[2048];
  ssize_t n;
  do {
    n = ::recv(socket_, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SetError("recv()(sock=%d,err=%d)", socket_, platform::CaptureSocketError());

  // The server has closed its side. That is an error unless the oldest response accepts the close
  // as its end.
  if (n == 0) {
    std::unique_ptr<HttpResponse> oldest = std::move(responses_.front());
    responses_.pop_front();
    if (!oldest->NotifyClosed()) {
      return SetError("not completed(sock=%d)(resp_log=%s)", socket_, oldest->error().c_str());
    }
    return 0;
  }

  size_t used = 0;
  size_t received = static_cast<size_t>(n);
  // One receive may hold the end of one response and the start of the next. If the first takes 200
  // of 300 bytes and is complete, the next is fed the other 100.
  while (used < received && !responses_.empty()) {
    HttpResponse& response = *responses_.front();
    long taken = response.Feed(buffer + used, received - used);
    if (taken < 0) return SetError("%s", response.error().c_str());
    used += static_cast<size_t>(taken);
    if (!response.completed()) break;
    responses_.pop_front();
  }
  // Bytes are left over when no response is waiting for them or an unfinished one did not take
  // them all.
  if (used != received) {
    return SetError("all bytes not used up(%d != %d)(sock=%d)", static_cast<int>(used), static_cast<int>(received),
                    socket_);
  }
  return 0;
}

void HttpConnection::OnResponseBegin(const HttpResponse& response) {
  if (begin_ != nullptr) begin_(&response, user_);
}

void HttpConnection::OnResponseData(const HttpResponse& response, const uint8_t* data, size_t length) {
  if (data_ != nullptr) data_(&response, user_, data, static_cast<int>(length));
}

void HttpConnection::OnResponseComplete(const HttpResponse& response) {
  if (complete_ != nullptr) complete_(&response, user_);
}

}  // namespace wex::http
