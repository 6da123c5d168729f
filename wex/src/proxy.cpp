/*
 * Opens a tunnel through an HTTP, SOCKS4 or SOCKS5 proxy over a socket the caller passes in. Each
 * Connect method runs its steps inside Handshake, which checks the host, starts one deadline for
 * the whole exchange and sets the socket's mode at the end. The steps build a request with the
 * wex::proxy helpers, send it with SendRequest, read the reply and no byte beyond it, and turn it
 * into a code, 0 for success. SetProxyInfo stores settings in the object, while the Connect
 * methods work from their arguments alone.
 */
#include "wex/proxy.h"

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/socket_errors.h"
#include "socket_wait.h"
#include "wex/base64.h"
#include "wex/file_log.h"
#include "wex/proxy_wire.h"
#include "wex/socket.h"
#include "wex/socket_codes.h"

namespace {

using wex::sockio::Wait;

// The first three are bases to which an error number is added, so that one code carries both the
// step that failed and its cause. The fourth is returned as it is.
constexpr uint32_t kRecvFailed = wex::kSocketRecvFailed;
constexpr uint32_t kSendFailed = wex::kSocketSendFailed;
constexpr uint32_t kLookupFailed = wex::kSocketProxyLookupFailed;
constexpr uint32_t kFamilyFailed = wex::kSocketNoAddressFamily;

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The time the whole handshake may take. A proxy that trickles its reply a byte at a
// time would keep a per-wait bound from ever running out; every wait takes what is
// left of this one instead. A time-out below 1 waits for ever.
class Deadline {
 public:
  // The end is fixed once, so time spent in one step shortens the next: of 5000 ms, a first reply
  // that took 3000 leaves 2000 for all the rest.
  explicit Deadline(int timeout_ms)
      : bounded_(timeout_ms > 0), end_(Clock::now() + std::chrono::milliseconds(timeout_ms)) {}

  // Waits for `events` within what is left.
  Wait WaitFor(int fd, short events) const {
    if (!bounded_) return wex::sockio::WaitFor(fd, events, 0, nullptr, nullptr);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    // The cast cuts fractions, so less than a whole millisecond counts as run out. The test also
    // keeps 0, which the unbounded case passes, from being handed on here by accident.
    if (left < 1) return Wait::kTimeout;
    return wex::sockio::WaitFor(fd, events, static_cast<int>(left), nullptr, nullptr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool bounded_;
  Clock::time_point end_;
};

// Sends the whole request. Waits for writability only when the socket would block.
uint32_t SendRequest(int fd, const void* data, size_t length, const Deadline& deadline) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // A send may take only part of the data; p and length then move on and the loop sends the
    // rest.
    long n = wex::sockio::SendSome(fd, p, length);
    if (n > 0) {
      p += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    int error = platform::WsaGetLastError();
    if (n < 0 && error == platform::kWsaEwouldblock) {
      Wait wait = deadline.WaitFor(fd, POLLOUT);
      if (wait == Wait::kReady) continue;
      // The time-out is stored as the last error as well, so that the log line, the returned code
      // and a later WsaGetLastError agree.
      if (wait == Wait::kTimeout) platform::WsaSetLastError(error = platform::kWsaEtimedout);
      else error = platform::WsaGetLastError();
    }
    WEX_LOG_ERROR("error[%u]:send(socket=%d)", static_cast<unsigned>(error), fd);
    return kSendFailed + static_cast<uint32_t>(error);
  }
  return 0;
}

// Waits until the proxy's answer is readable. A plain blocking exchange would wait
// for ever on a silent proxy.
uint32_t WaitAnswer(int fd, const Deadline& deadline) {
  Wait wait = deadline.WaitFor(fd, POLLIN);
  if (wait == Wait::kReady) return 0;
  if (wait == Wait::kTimeout) platform::WsaSetLastError(platform::kWsaEtimedout);
  unsigned error = static_cast<unsigned>(platform::WsaGetLastError());
  WEX_LOG_ERROR("error[%u]:recv(socket=%d)", error, fd);
  return kRecvFailed + error;
}

// A count of 0 means the proxy closed the connection, which has no error number and so gets a code
// of its own. A negative count is reported with the last error.
uint32_t RecvFailure(int fd, long n) {
  if (n == 0) {
    WEX_LOG_ERROR("error:socket closed(socket=%d)", fd);
    return CWexSocket::kClosed;
  }
  unsigned error = static_cast<unsigned>(platform::WsaGetLastError());
  WEX_LOG_ERROR("error[%u]:recv(socket=%d)", error, fd);
  return kRecvFailed + error;
}

// Reads exactly `length` bytes: a reply read short would leave its rest in the tunnel.
uint32_t RecvExact(int fd, uint8_t* out, size_t length, const Deadline& deadline) {
  size_t got = 0;
  while (got < length) {
    // Waits before each read, under the same deadline, so a reply that arrives in pieces gets no
    // extra time.
    if (uint32_t code = WaitAnswer(fd, deadline)) return code;
    long n = wex::sockio::RecvSome(fd, out + got, length - got);
    // A socket reported as readable may still have nothing to give; go back to waiting instead of
    // failing.
    if (n < 0 && platform::WsaGetLastError() == platform::kWsaEwouldblock) continue;
    if (n <= 0) return RecvFailure(fd, n);
    got += static_cast<size_t>(n);
  }
  return 0;
}

// Reads the HTTP reply head up to and including "\r\n\r\n" (at most 4096 bytes), and
// nothing after it: bytes past the head already belong to the tunnel. A head split
// over several segments is collected; a close after part of a head ends it.
uint32_t RecvHttpHead(int fd, const Deadline& deadline, std::vector<uint8_t>& head) {
  head.clear();
  std::vector<uint8_t> peek(wex::proxy::kHttpReplyLimit);
  while (head.size() < wex::proxy::kHttpReplyLimit) {
    if (uint32_t code = WaitAnswer(fd, deadline)) return code;
    // MSG_PEEK leaves the bytes queued, so the search may look past the head without taking tunnel
    // data. The size asked for shrinks as the head grows, which keeps the total within the limit.
    long n = wex::sockio::RecvSome(fd, peek.data(), wex::proxy::kHttpReplyLimit - head.size(), MSG_PEEK);
    if (n < 0 && platform::WsaGetLastError() == platform::kWsaEwouldblock) continue;
    // What came before the close is handed over as it is; the caller's parser judges it.
    if (n == 0 && !head.empty()) return 0;
    if (n <= 0) return RecvFailure(fd, n);
    // The terminator may straddle what was consumed and what was peeked.
    size_t keep = head.size() < 3 ? head.size() : 3;
    // Three old bytes are enough: a four-byte terminator that lay wholly in the consumed part
    // would have been found in an earlier pass.
    std::vector<uint8_t> window(head.end() - static_cast<long>(keep), head.end());
    window.insert(window.end(), peek.begin(), peek.begin() + n);
    size_t end = wex::proxy::HttpHeadLength(window);
    // end counts from the start of the window, so the kept bytes, consumed earlier, are taken off.
    // Example: the head ends in "\r\n\r" and the peek begins with "\n": keep is 3, end is 4 and
    // one byte is taken.
    size_t take = end != 0 ? end - keep : static_cast<size_t>(n);
    // Now the bytes are really removed from the socket, and no more of them than belong to the
    // head.
    long consumed = wex::sockio::RecvSome(fd, peek.data(), take);
    if (consumed <= 0) return RecvFailure(fd, consumed);
    head.insert(head.end(), peek.begin(), peek.begin() + consumed);
    // A read that gave fewer bytes than asked has not reached the terminator, so the loop peeks
    // again at what is left.
    if (end != 0 && static_cast<size_t>(consumed) == take) return 0;
  }
  // Reached when the limit is filled without a terminator; the caller parses what was collected.
  return 0;
}

// The frame of every handshake: argument check, start and end lines, and the mode
// switch back to non-blocking when the connect runs with a time-out.
template <typename Body>
uint32_t Handshake(int fd, int timeout_ms, const char* host, uint16_t port, Body body) {
  // Started before the body runs, so time the body spends on looking up the destination is taken
  // off the waits that follow.
  const Deadline deadline(timeout_ms);
  if (Empty(host)) {
    WEX_LOG_ERROR("error:invalid argument(%s,%d)", host == nullptr ? "null" : host, port);
    return CWexSocket::kInvalidArgument;
  }
  WEX_LOG_INFO("start:dest=%s:%d", host, port);
  uint32_t code = body(deadline);
  // Runs after a failed body too, because the code is not looked at first. With a time-out of 0
  // the socket's mode is left alone.
  if (timeout_ms != 0) wex::sockio::SetNonBlocking(fd, true);
  WEX_LOG_INFO("end[0x%08X]", code);
  return code;
}

}  // namespace

// The local static is initialised once even if several threads make the first call together. The
// object is never deleted, so it can still be used while the program shuts down.
CWexProxy* CWexProxy::GetInstance() {
  static CWexProxy* instance = new CWexProxy();
  return instance;
}

void CWexProxy::SetProxyInfo(int type, const char* host, uint16_t port, const char* user, const char* password) {
  // Everything is cleared first, so an unknown type or an empty host switches the proxy off and no
  // old setting survives beside a new one.
  type_ = kWexProxyNone;
  address_.clear();
  port_ = 0;
  user_.clear();
  password_.clear();
  if (type < kWexProxyHttp || type > kWexProxySocks5 || Empty(host)) return;
  type_ = type;
  std::string address;
  if (CWexSocket::GetAvailableHostIPV4(host, address) == 0) address_ = address;
  port_ = port;
  if (user != nullptr) user_ = user;
  if (password != nullptr) password_ = password;
  WEX_LOG_INFO("proxyType=%d,proxyIP=%s,proxyPort=%d,userID=%s", type_, address_.c_str(), port_, user_.c_str());
}

uint32_t CWexProxy::ConnectHTTPProxy(int fd, int timeout_ms, const char* host, uint16_t port, const char* user,
                                     const char* password) {
  return Handshake(fd, timeout_ms, host, port, [&](const Deadline& deadline) -> uint32_t {
    // The destination is looked up on this side and goes into the request as an IPv4 address. A
    // failed lookup returns its code before anything is sent.
    std::string destination;
    if (uint32_t code = CWexSocket::GetAvailableHostIPV4(host, destination)) return code;

    std::string credential;
    // Credentials go along only when both parts are given; otherwise the text stays empty and is
    // passed on like that.
    if (!Empty(user) && !Empty(password)) {
      std::string pair = std::string(user) + ":" + password;
      BIN in{static_cast<uint32_t>(pair.size()), reinterpret_cast<uint8_t*>(pair.data())};
      BIN out{0, nullptr};
      // The length is tested first, so an oversized pair never reaches the encoder. Base64 output
      // is longer than its input: 3 bytes become 4.
      if (pair.size() > kBinMaxLength / 2 || Base64EncodeCore(&in, &out) != 0) {
        WEX_LOG_ERROR("error:memory allocation(%d)", static_cast<int>(pair.size()));
        return CWexSocket::kNoMemory;
      }
      credential.assign(reinterpret_cast<const char*>(out.data), out.length);
      // The string holds its own copy by now, so the encoder's buffer can go.
      free(out.data);
    }
    std::string request = wex::proxy::BuildHttpConnectRequest(destination, port, credential);
    if (uint32_t code = SendRequest(fd, request.data(), request.size(), deadline)) return code;

    std::vector<uint8_t> head;
    if (uint32_t code = RecvHttpHead(fd, deadline, head)) return code;
    std::string text(head.begin(), head.end());
    // The cut is for the log lines only; the parser gets the head with its closing blank line.
    if (size_t end = text.find("\r\n\r\n"); end != std::string::npos) text.resize(end);
    uint32_t code = wex::proxy::ParseHttpConnectHead(head);
    if (code == wex::proxy::kBadHttpVersion) {
      WEX_LOG_ERROR("error:not supportable HTTP version(header=%s)", text.c_str());
    } else if (code != 0) {
      // Taking the base off leaves the bare status number for the log.
      WEX_LOG_ERROR("error[%u]:header=%s", code - wex::proxy::kHttpStatus, text.c_str());
    }
    return code;
  });
}

uint32_t CWexProxy::ConnectSOCKS4(int fd, int timeout_ms, const char* host, uint16_t port, const char* user) {
  return Handshake(fd, timeout_ms, host, port, [&](const Deadline& deadline) -> uint32_t {
    std::string destination;
    if (uint32_t code = CWexSocket::GetAvailableHostIPV4(host, destination)) return code;
    in_addr address{};
    if (inet_aton(destination.c_str(), &address) == 0) return CWexSocket::kNothingConverted;
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &address.s_addr, 4);
    std::vector<uint8_t> request = wex::proxy::BuildSocks4Request(bytes, port, user == nullptr ? "" : user);
    if (uint32_t code = SendRequest(fd, request.data(), request.size(), deadline)) return code;

    uint8_t reply[wex::proxy::kSocks4ReplyLength];
    // The reply has a fixed length, so one exact read takes all of it and leaves the tunnel's
    // first byte in the socket.
    if (uint32_t code = RecvExact(fd, reply, sizeof reply, deadline)) return code;
    uint32_t code = wex::proxy::ParseSocks4Reply(reply);
    if (code != 0) WEX_LOG_ERROR("error:result code=%d", reply[1]);
    return code;
  });
}

uint32_t CWexProxy::ConnectSOCKS5(int fd, int timeout_ms, const char* host, uint16_t port, const char* user,
                                  const char* password) {
  // The order is fixed by the protocol: greeting, method choice, login if one is used, connect
  // request, reply. The first step that fails returns its code and the later ones are not sent.
  return Handshake(fd, timeout_ms, host, port, [&](const Deadline& deadline) -> uint32_t {
    const bool with_password = !Empty(user) && !Empty(password);
    // One method alone is offered, and the proxy's choice is checked against it below. Without
    // both a user and a password the login step is left out.
    const uint8_t method = with_password ? wex::proxy::kSocks5UserPassword : wex::proxy::kSocks5NoAuth;
    std::vector<uint8_t> auth;
    if (with_password) {
      // Each length travels in one byte; a longer text would corrupt the exchange.
      auth = wex::proxy::BuildSocks5Auth(user, password);
      // Checked before the greeting goes out, so texts that do not fit are turned down without a
      // byte sent.
      if (auth.empty()) {
        WEX_LOG_ERROR("error:invalid argument(user=%d,password=%d)", static_cast<int>(std::strlen(user)),
                      static_cast<int>(std::strlen(password)));
        return CWexSocket::kInvalidArgument;
      }
    }
    auto greeting = wex::proxy::BuildSocks5Greeting(method);
    if (uint32_t code = SendRequest(fd, greeting.data(), greeting.size(), deadline)) return code;
    uint8_t choice[2];
    if (uint32_t code = RecvExact(fd, choice, sizeof choice, deadline)) return code;
    if (uint32_t code = wex::proxy::ParseSocks5MethodReply(choice, method)) {
      WEX_LOG_ERROR("error:selected method=0x%02X", choice[1]);
      return code;
    }
    if (with_password) {
      if (uint32_t code = SendRequest(fd, auth.data(), auth.size(), deadline)) return code;
      uint8_t status[2];
      if (uint32_t code = RecvExact(fd, status, sizeof status, deadline)) return code;
      if (uint32_t code = wex::proxy::ParseSocks5AuthReply(status)) {
        WEX_LOG_ERROR("error:status code=0x%02X", status[1]);
        return code;
      }
    }

    addrinfo hints{};
    // Either address family will do here, unlike in the other two handshakes, which look up an
    // IPv4 address. The first result alone decides which one the proxy is asked for.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0) {
      // getaddrinfo reports through its return value, and errno counts only when that value is
      // EAI_SYSTEM, so the conversion is given both.
      int error = platform::WsaFromAddrInfoError(rc, errno);
      platform::WsaSetLastError(error);
      WEX_LOG_ERROR("error[%d,%u]:getaddrinfo(%s)", rc, static_cast<unsigned>(error), host);
      return kLookupFailed + static_cast<uint32_t>(error);
    }
    std::vector<uint8_t> request;
    int family = found->ai_family;
    if (family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
      // The builder is told no family, only a span: its length, 4 here and 16 below, is what tells
      // the two kinds of address apart.
      request = wex::proxy::BuildSocks5Connect(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&a->sin_addr), 4), port);
    } else if (family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
      request = wex::proxy::BuildSocks5Connect(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&a->sin6_addr), 16), port);
    }
    // The request and the family are copies by now, so the list can be freed before either is
    // used.
    freeaddrinfo(found);
    // Still empty when the first result was of neither family.
    if (request.empty()) {
      WEX_LOG_ERROR("error:no valid addrinfo(af=%d,%s)", family, host);
      return kFamilyFailed;
    }
    if (uint32_t code = SendRequest(fd, request.data(), request.size(), deadline)) return code;

    // Read the reply by its layout so that no reply byte stays in the tunnel.
    uint8_t reply[4 + 1 + 255 + 2];
    // The buffer fits the longest reply: 4 fixed bytes, 1 length byte, a name of up to 255 and 2
    // port bytes, 262 in all. The prefix is read first because it tells how long this reply is.
    if (uint32_t code = RecvExact(fd, reply, wex::proxy::kSocks5ReplyPrefix, deadline)) return code;
    // For an IPv4 address the whole reply takes 4 + 4 + 2 = 10 bytes, for IPv6 4 + 16 + 2 = 22.
    size_t length = wex::proxy::Socks5ReplyLength(std::span<const uint8_t>(reply, wex::proxy::kSocks5ReplyPrefix));
    if (length == 0) {
      WEX_LOG_ERROR("error:address type=0x%02X", reply[3]);
      // The rest of a reply with an unknown address type cannot be measured, so the code comes
      // from the prefix alone.
      return wex::proxy::ParseSocks5Reply(std::span<const uint8_t>(reply, wex::proxy::kSocks5ReplyPrefix));
    }
    // The prefix is in the buffer already, so only the remainder is read, right behind it.
    if (uint32_t code = RecvExact(fd, reply + wex::proxy::kSocks5ReplyPrefix,
                                  length - wex::proxy::kSocks5ReplyPrefix, deadline)) {
      return code;
    }
    uint32_t code = wex::proxy::ParseSocks5Reply(std::span<const uint8_t>(reply, length));
    if (code != 0) WEX_LOG_ERROR("error:reply code=0x%02X", reply[1]);
    return code;
  });
}
