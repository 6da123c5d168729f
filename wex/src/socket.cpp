// The socket object itself, the process-wide settings and the helpers its units share.
// Resolving, connecting, transfers, the port search and listening each have their unit.
#include "wex/socket.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "platform/socket_errors.h"
#include "socket_internal.h"
#include "wex/file_log.h"
#include "wex/proxy.h"

namespace wex::socket_detail {

// Built on first use, so it is ready whenever another unit asks. All sockets of the process share
// this one object, so a setter below affects every one of them.
ProcessSettings& Settings() {
  static ProcessSettings settings;
  return settings;
}

int LastError() { return platform::WsaGetLastError(); }

// Records the time-out as the last error as well, so that LastError agrees with the code a caller
// returns.
int Timeout() {
  platform::WsaSetLastError(platform::kWsaEtimedout);
  return platform::kWsaEtimedout;
}

// Resetting the caller's variable to -1 makes a second call harmless; otherwise it could close a
// descriptor the system has since given to someone else.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Turns a wait that did not end in readiness into a return code. A cancelled wait returns the bare
// operation, with no socket error joined to it; a ready one returns 0.
uint32_t WaitFailure(uint32_t operation, Wait wait, int timeout_ms) {
  switch (wait) {
    case Wait::kFailed: {
      int error = LastError();
      WEX_LOG_ERROR("error[%u]:socket multiplexing", U(error));
      return Code(operation, error);
    }
    case Wait::kTimeout: {
      int error = Timeout();
      WEX_LOG_ERROR("error[%u]:socket time out(%d)", U(error), timeout_ms);
      return Code(operation, error);
    }
    case Wait::kCancelled:
      WEX_LOG_ERROR("error[%d]:something wrong happened", LastError());
      return operation;
    case Wait::kReady:
      break;
  }
  return 0;
}

// Asks for both IPv4 and IPv6. Fixing the socket type keeps getaddrinfo from listing an address
// once for each type.
int Resolve(const char* host, const char* service, int flags, AddrInfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return getaddrinfo(host, service, &hints, &out.head);
}

// Call this straight after Resolve: some lookup failures leave their cause in errno, which a later
// call may overwrite.
int AddrInfoError(int rc) {
  int error = platform::WsaFromAddrInfoError(rc, errno);
  platform::WsaSetLastError(error);
  return error;
}

void AllowAddressReuse(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// Host and port come in host byte order; host 0 binds every interface. On failure the descriptor
// stays open and remains the caller's to close.
bool BindIPv4Any(int fd, uint16_t port, uint32_t host) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  platform::CaptureSocketError();
  return false;
}

// Returns a bound descriptor that the caller owns, or -1 with error set. The created flag tells a
// failed bind from a failed socket call.
int BindPassive(const addrinfo* entry, int& error, bool& created) {
  int fd = socket(entry->ai_family, SOCK_STREAM, IPPROTO_TCP);
  created = fd >= 0;
  if (fd < 0) {
    error = platform::CaptureSocketError();
    return -1;
  }
  AllowAddressReuse(fd);
  if (entry->ai_family == AF_INET6) {
    int on = 1;
    // Keeps the IPv6 socket off IPv4 traffic, so an IPv4 socket can bind the same port beside it.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr) && a6->sin6_scope_id == 0) {
      WEX_LOG_WARN("error:IPv6 link local addresses should specify a scope ID");
    }
  }
  if (bind(fd, entry->ai_addr, entry->ai_addrlen) == 0) return fd;
  // Captured before CloseFd, since close may change errno.
  error = platform::CaptureSocketError();
  CloseFd(fd);
  return -1;
}

// Sets up one transfer, and the destructor undoes it. With no connect time-out the socket's mode
// is not touched here.
TransferMode::TransferMode(int fd, int connect_timeout, bool cancellable, int option, int timeout_ms)
    : fd_(fd), option_(option) {
  if (connect_timeout == 0 || fd < 0) return;
  sockio::SetNonBlocking(fd, false);
  leave_blocking_ = false;
  if (cancellable) {
    // Makes single calls non-blocking while the socket itself stays blocking.
    call_flags_ = MSG_DONTWAIT;
    return;
  }
  // 1500 ms becomes 1 s and 500000 us. Zero or less gives a zero limit, which the kernel takes as
  // no time-out.
  timeval limit{timeout_ms > 0 ? timeout_ms / 1000 : 0, timeout_ms > 0 ? (timeout_ms % 1000) * 1000 : 0};
  kernel_timed_ = setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

TransferMode::~TransferMode() {
  if (fd_ < 0) return;
  if (kernel_timed_) {
    // Already blocking: only the time-out goes.
    timeval none{0, 0};
    setsockopt(fd_, SOL_SOCKET, option_, &none, sizeof none);
    return;
  }
  if (leave_blocking_) sockio::SetNonBlocking(fd_, false);
}

}  // namespace wex::socket_detail

using namespace wex::socket_detail;

CWexSocket::CWexSocket(bool dual_stack, CWexSocketOptions options)
    : m_proxy(CWexProxy::GetInstance()), m_dualStack(dual_stack), options_(options) {
  // Descriptor 0 is valid, so -1 marks a free slot.
  for (int& slot : m_listenSockets) slot = -1;
  if (options_.engine_library) m_connectTimeout = 500;
}

CWexSocket::~CWexSocket() = default;

uint32_t CWexSocket::SocketInit() { return 0; }

// A single port, with low equal to high, is allowed. A refused call also switches off a range set
// earlier: (3000, 2000) leaves none in force.
uint32_t CWexSocket::SetPeerSvrPort(int low, int high) {
  ProcessSettings& settings = Settings();
  if (low >= 1025 && low <= high && high <= 65535) {
    settings.peer_low = low;
    settings.peer_high = high;
    settings.peer_set = true;
    WEX_LOG_INFO("peer server port range=[%d,%d]", low, high);
    return 0;
  }
  settings.peer_set = false;
  WEX_LOG_ERROR("error:invalid argument(%d,%d)", low, high);
  return kInvalidArgument;
}

void CWexSocket::ClearPeerSvrPort() { Settings().peer_set = false; }

void CWexSocket::SetEngineLibraryPortRange(uint16_t low, uint16_t high) {
  Settings().engine_low = low;
  Settings().engine_high = high;
}

void CWexSocket::SetMappedPortQuery(CWexMappedPortQuery query) { Settings().mapped_ports = query; }

void CWexSocket::SetSendMsgStopTest(CWexSocketCancel stop_test) { Settings().send_stop_test = stop_test; }

// Sends small writes at once instead of gathering them. A failure is only logged, as the
// connection works without it.
void CWexSocket::SetNoDelay(int socket) {
  int on = 1;
  if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    WEX_LOG_ERROR("error(%d):TCP_NODELAY", platform::CaptureSocketError());
  }
}

// Destroying the object does not close m_socket, so its user must call this.
void CWexSocket::CloseSocket() { CloseFd(m_socket); }
