#include "wex/socket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/socket_errors.h"
#include "socket_wait.h"
#include "wex/file_log.h"
#include "wex/proxy.h"

namespace {

using wex::sockio::Wait;

constexpr uint32_t kCreateFailed = 0xE1010000;
constexpr uint32_t kConnectFailed = 0xE1020000;
constexpr uint32_t kRecvFailed = 0xE1030000;
constexpr uint32_t kSendFailed = 0xE1040000;
constexpr uint32_t kAcceptFailed = 0xE1050000;
constexpr uint32_t kBindFailed = 0xE1080000;
constexpr uint32_t kListenFailed = 0xE1090000;
constexpr uint32_t kLookupFailed = 0xE10B0000;

constexpr int kOldEngineLow = 12000;
constexpr int kOldEngineHigh = 13024;
constexpr int kAcceptWaitSeconds = 5;
// A bind that keeps finding its freshly searched port taken gives up after this many
// rounds instead of spinning.
constexpr int kMaxRebindRounds = 1000;

struct ProcessSettings {
  std::atomic<int> peer_low{0};
  std::atomic<int> peer_high{0};
  std::atomic<bool> peer_set{false};
  std::atomic<int> engine_low{11000};
  std::atomic<int> engine_high{12024};
  std::atomic<CWexMappedPortQuery> mapped_ports{nullptr};
  std::atomic<CWexSocketCancel> send_stop_test{nullptr};
};

ProcessSettings& Settings() {
  static ProcessSettings settings;
  return settings;
}

uint32_t Code(uint32_t operation, int error) { return operation + static_cast<uint32_t>(error); }
unsigned U(int error) { return static_cast<unsigned>(error); }
int LastError() { return platform::WsaGetLastError(); }
int Timeout() {
  platform::WsaSetLastError(platform::kWsaEtimedout);
  return platform::kWsaEtimedout;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Linux refuses to bind a port that still has TIME_WAIT connections where Windows
// does not; the test bind of the port search and the real bind use the same option,
// so that "free" means the same to both.
void AllowAddressReuse(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void OnlyV6(int fd, int family) {
  if (family != AF_INET6) return;
  int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
}

bool IsLinkLocalWithoutScope(const sockaddr* address) {
  if (address->sa_family != AF_INET6) return false;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(address);
  return IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr) && a6->sin6_scope_id == 0;
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

int Resolve(const char* host, const char* service, int flags, AddrInfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return getaddrinfo(host, service, &hints, &out.head);
}

int AddrInfoError(int rc) {
  int error = platform::WsaFromAddrInfoError(rc, errno);
  platform::WsaSetLastError(error);
  return error;
}

bool BindIPv4Any(int fd, uint16_t port, uint32_t host = INADDR_ANY) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  platform::CaptureSocketError();
  return false;
}

// The mode of one transfer. With a cancel test the socket is non-blocking and every
// wait is a poll in 50 ms slices. Without one, the calls block in the kernel with the
// socket's own time-out per call (SO_SNDTIMEO/SO_RCVTIMEO): a call that moved nothing
// within the time-out is exactly a wait for readiness that timed out, and a blocking
// call keeps loopback transfers at the speed of a plain send/recv pair. Either way the
// socket is blocking, without a time-out, when the transfer returns.
class TransferMode {
 public:
  TransferMode(int fd, int connect_timeout, bool cancellable, int option, int timeout_ms) : fd_(fd), option_(option) {
    if (connect_timeout == 0 || fd < 0) return;
    if (cancellable) {
      wex::sockio::SetNonBlocking(fd, true);
      return;
    }
    wex::sockio::SetNonBlocking(fd, false);
    timeval limit{timeout_ms > 0 ? timeout_ms / 1000 : 0, timeout_ms > 0 ? (timeout_ms % 1000) * 1000 : 0};
    kernel_timed_ = setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
  }
  ~TransferMode() {
    if (fd_ < 0) return;
    if (kernel_timed_) {
      // Already blocking: only the time-out goes.
      timeval none{0, 0};
      setsockopt(fd_, SOL_SOCKET, option_, &none, sizeof none);
      return;
    }
    wex::sockio::SetNonBlocking(fd_, false);
  }
  TransferMode(const TransferMode&) = delete;
  TransferMode& operator=(const TransferMode&) = delete;
  // A "would block" answer then means the call's time-out ran out.
  bool kernel_timed() const { return kernel_timed_; }

 private:
  int fd_;
  int option_;
  bool kernel_timed_ = false;
};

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

}  // namespace

CWexSocket::CWexSocket(bool dual_stack, CWexSocketOptions options)
    : m_proxy(CWexProxy::GetInstance()), m_dualStack(dual_stack), options_(options) {
  for (int& slot : m_listenSockets) slot = -1;
  if (options_.engine_library) m_connectTimeout = 500;
}

CWexSocket::~CWexSocket() = default;

// ---------------------------------------------------------------------------------------
// Start-up and settings

uint32_t CWexSocket::SocketInit() { return 0; }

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

// ---------------------------------------------------------------------------------------
// Lookups

uint32_t CWexSocket::GetAvailableHostIPV4(const char* host, std::string& ipv4) {
  if (host == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kInvalidArgument;
  }
  in_addr numeric{};
  if (inet_aton(host, &numeric) != 0) {
    ipv4 = host;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList found;
  int rc = getaddrinfo(host, nullptr, &hints, &found.head);
  if (rc != 0) {
    int error = AddrInfoError(rc);
    WEX_LOG_ERROR("error[%u]:gethostbyname(%s)", U(error), host);
    return Code(kLookupFailed, error);
  }
  char text[64];
  const auto* address = reinterpret_cast<const sockaddr_in*>(found.head->ai_addr);
  if (Inet_Ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) return kNothingConverted;
  ipv4 = text;
  return 0;
}

uint32_t CWexSocket::GetAvailableHostIPEx(const char* host, std::string& ipv4, std::string& ipv6) {
  if (host == nullptr || host[0] == '\0') return kNothingConverted;
  AddrInfoList found;
  int rc = Resolve(host, nullptr, 0, found);
  if (rc != 0) {
    int error = AddrInfoError(rc);
    WEX_LOG_ERROR("error[%d,%u]:getaddrinfo(%s)", rc, U(error), host);
    return Code(kLookupFailed, error);
  }
  bool have_v4 = false, have_v6 = false, converted = false;
  for (addrinfo* entry = found.head; entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    int name_rc = getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (name_rc != 0) {
      WEX_LOG_ERROR("error[%u]:getnameinfo(%s,family=%d)", U(AddrInfoError(name_rc)), host, entry->ai_family);
      continue;
    }
    converted = true;
    if (entry->ai_family == AF_INET && !have_v4) {
      ipv4 = text;
      have_v4 = true;
    } else if (entry->ai_family == AF_INET6 && !have_v6) {
      ipv6 = text;
      have_v6 = true;
    }
  }
  return converted ? 0 : kNothingConverted;
}

char* CWexSocket::Inet_Ntop(int /*family*/, const void* ipv4_address, char* buffer, size_t size) {
  if (ipv4_address == nullptr || buffer == nullptr ||
      inet_ntop(AF_INET, ipv4_address, buffer, static_cast<socklen_t>(size)) == nullptr) {
    int error = ipv4_address == nullptr || buffer == nullptr ? platform::kWsaEfault : platform::CaptureSocketError();
    platform::WsaSetLastError(error);
    WEX_LOG_ERROR("error(%d) in WSAAddressToStringA", error);
    return nullptr;
  }
  return buffer;
}

namespace {

// getpeername and numeric getnameinfo; fills the text and port, answers the family.
uint32_t PeerName(int socket, std::string& text, int* family, uint16_t* port) {
  if (socket < 0) {
    WEX_LOG_ERROR("error:invalid argument(%d)", socket);
    return CWexSocket::kInvalidArgument;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = platform::CaptureSocketError();
    WEX_LOG_ERROR("error[%u]:getpeername(%d)", U(error), socket);
    return Code(kLookupFailed, error);
  }
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                       NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc != 0) {
    int error = AddrInfoError(rc);
    WEX_LOG_ERROR("error[%u]:getnameinfo(%d)", U(error), socket);
    return Code(kLookupFailed, error);
  }
  text = host;
  *family = address.ss_family;
  if (port != nullptr) *port = static_cast<uint16_t>(std::atoi(service));
  return 0;
}

}  // namespace

uint32_t CWexSocket::GetPeerName(int socket, std::string& ipv4, uint16_t* port) {
  std::string text;
  int family = 0;
  uint32_t code = PeerName(socket, text, &family, port);
  if (code == 0) ipv4 = text;
  return code;
}

uint32_t CWexSocket::GetPeerName(int socket, std::string& ipv4, std::string& ipv6, uint16_t* port) {
  std::string text;
  int family = 0;
  uint32_t code = PeerName(socket, text, &family, port);
  if (code != 0) return code;
  (family == AF_INET6 ? ipv6 : ipv4) = text;
  return 0;
}

void CWexSocket::SetNoDelay(int socket) {
  int on = 1;
  if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    WEX_LOG_ERROR("error(%d):TCP_NODELAY", platform::CaptureSocketError());
  }
}

// ---------------------------------------------------------------------------------------
// Connecting

uint32_t CWexSocket::ConnectHost(const char* host, uint16_t port) {
  return m_dualStack ? ConnectHostEx(host, port) : ConnectHostV4(host, port);
}
uint32_t CWexSocket::ConnectHostV4(const char* host, uint16_t port) {
  return ConnectV4(host, port, nullptr, nullptr, true);
}
uint32_t CWexSocket::ConnectHostEx(const char* host, uint16_t port) {
  return ConnectDual(host, port, nullptr, nullptr, true);
}
uint32_t CWexSocket::ConnectHostWithCB(const char* host, uint16_t port, CWexSocketCancel cancel, void* context) {
  return m_dualStack ? ConnectHostExWithCB(host, port, cancel, context)
                     : ConnectHostV4WithCB(host, port, cancel, context);
}
uint32_t CWexSocket::ConnectHostV4WithCB(const char* host, uint16_t port, CWexSocketCancel cancel, void* context) {
  return ConnectV4(host, port, cancel, context, true);
}
uint32_t CWexSocket::ConnectHostExWithCB(const char* host, uint16_t port, CWexSocketCancel cancel, void* context) {
  return ConnectDual(host, port, cancel, context, true);
}
uint32_t CWexSocket::CreateConnectedSock(const char* host, uint16_t port) {
  return m_dualStack ? CreateConnectedSockEx(host, port) : CreateConnectedSockV4(host, port);
}
uint32_t CWexSocket::CreateConnectedSockV4(const char* host, uint16_t port) {
  return ConnectV4(host, port, nullptr, nullptr, false);
}
uint32_t CWexSocket::CreateConnectedSockEx(const char* host, uint16_t port) {
  return ConnectDual(host, port, nullptr, nullptr, false);
}

void CWexSocket::PrepareConnectedSocket(int fd) {
  if (options_.engine_library) {
    SetNoDelay(fd);
  } else {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &m_sendBufferSize, sizeof m_sendBufferSize);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_recvBufferSize, sizeof m_recvBufferSize);
  }
  if (m_connectTimeout != 0) wex::sockio::SetNonBlocking(fd, true);
}

uint32_t CWexSocket::WaitConnected(int fd, const char* host, int port, CWexSocketCancel cancel, void* context) {
  short revents = 0;
  Wait wait = wex::sockio::WaitFor(fd, POLLIN | POLLOUT, m_connectTimeout, cancel, context, &revents);
  if (wait == Wait::kTimeout) {
    int error = Timeout();
    WEX_LOG_ERROR("error[%d]:socket time out(%d)", error, m_connectTimeout);
    return Code(kConnectFailed, error);
  }
  if (wait != Wait::kReady) return WaitFailure(kConnectFailed, wait, m_connectTimeout);
  int so_error = 0;
  socklen_t length = sizeof so_error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
  if (so_error != 0 || (revents & POLLERR) != 0) {
    int error = so_error != 0 ? platform::WsaFromErrno(so_error) : LastError();
    platform::WsaSetLastError(error);
    WEX_LOG_ERROR("error[%d]:connect to host(%s:%d)", error, host, port);
    return Code(kConnectFailed, error);
  }
  return 0;
}

uint32_t CWexSocket::RunProxyHandshake(const std::string& destination, uint16_t port) {
  const CWexProxy& proxy = *m_proxy;
  switch (proxy.type()) {
    case kWexProxyHttp:
      return CWexProxy::ConnectHTTPProxy(m_socket, m_connectTimeout, destination.c_str(), port,
                                         proxy.user().c_str(), proxy.password().c_str());
    case kWexProxySocks4:
      return CWexProxy::ConnectSOCKS4(m_socket, m_connectTimeout, destination.c_str(), port, proxy.user().c_str());
    case kWexProxySocks5:
      return CWexProxy::ConnectSOCKS5(m_socket, m_connectTimeout, destination.c_str(), port,
                                      proxy.user().c_str(), proxy.password().c_str());
    default:
      return 0;
  }
}

uint32_t CWexSocket::ConnectV4(const char* host, uint16_t port, CWexSocketCancel cancel, void* context, bool wait) {
  std::string resolved;
  if (uint32_t code = GetAvailableHostIPV4(host, resolved)) return code;

  const bool proxied = m_proxy->type() != kWexProxyNone;
  const std::string target = proxied ? m_proxy->address() : resolved;
  const uint16_t target_port = proxied ? m_proxy->port() : port;

  m_socket = socket(AF_INET, SOCK_STREAM, 0);
  if (m_socket < 0) {
    int error = platform::CaptureSocketError();
    WEX_LOG_ERROR("error[%u]:create socket", U(error));
    return Code(kCreateFailed, error);
  }
  PrepareConnectedSocket(m_socket);

  uint32_t code = 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target_port);
  if (inet_aton(target.c_str(), &address.sin_addr) == 0) {
    // A proxy whose host did not resolve has no address to connect to.
    platform::WsaSetLastError(platform::kWsaEaddrnotavail);
    WEX_LOG_ERROR("error[%u]:connect to host(%s:%d)", U(platform::kWsaEaddrnotavail), target.c_str(), target_port);
    code = Code(kConnectFailed, platform::kWsaEaddrnotavail);
  } else if (connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno == EINTR ? platform::kWsaEwouldblock : platform::CaptureSocketError();
    if (error != platform::kWsaEwouldblock) {
      WEX_LOG_ERROR("error[%u]:connect to host(%s:%d)", U(error), target.c_str(), target_port);
      code = Code(kConnectFailed, error);
    } else if (!wait) {
      WEX_LOG_INFO("not yet:connect to host(%s:%d)", target.c_str(), target_port);
    } else {
      code = WaitConnected(m_socket, target.c_str(), target_port, cancel, context);
    }
  }
  // Through a proxy whose connect is still pending, the handshake's own waits hold the
  // first request until the connection is writable.
  if (code == 0 && proxied) code = RunProxyHandshake(resolved, port);
  if (code != 0) CloseFd(m_socket);
  return code;
}

uint32_t CWexSocket::ConnectDual(const char* host, uint16_t port, CWexSocketCancel cancel, void* context, bool wait) {
  const bool proxied = m_proxy->type() != kWexProxyNone;
  const std::string target = proxied ? m_proxy->address() : std::string(host == nullptr ? "" : host);
  const uint16_t target_port = proxied ? m_proxy->port() : port;
  if (!proxied && host == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kInvalidArgument;
  }
  const std::string service = std::to_string(target_port);
  AddrInfoList found;
  int rc = Resolve(target.c_str(), service.c_str(), 0, found);
  if (rc != 0) {
    int error = AddrInfoError(rc);
    WEX_LOG_ERROR("error[%d,%u]:getaddrinfo(%s)", rc, U(error), target.c_str());
    return Code(kLookupFailed, error);
  }
  uint32_t code = kNothingConverted;
  bool connected = false;
  for (addrinfo* entry = found.head; entry != nullptr && !connected; entry = entry->ai_next) {
    int fd = socket(entry->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
      int error = platform::CaptureSocketError();
      WEX_LOG_ERROR("error[%u]:create socket", U(error));
      code = Code(kCreateFailed, error);
      continue;
    }
    PrepareConnectedSocket(fd);
    char numeric_host[NI_MAXHOST] = "";
    char numeric_service[NI_MAXSERV] = "";
    getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric_host, sizeof numeric_host, numeric_service,
                sizeof numeric_service, NI_NUMERICHOST | NI_NUMERICSERV);
    WEX_LOG_INFO("[%s]:%s", numeric_host, numeric_service);
    code = 0;
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
      int error = errno == EINTR ? platform::kWsaEwouldblock : platform::CaptureSocketError();
      if (error != platform::kWsaEwouldblock) {
        WEX_LOG_ERROR("error[%u]:connect to host(%s:%d)", U(error), numeric_host, target_port);
        code = Code(kConnectFailed, error);
      } else if (!wait) {
        WEX_LOG_INFO("not yet:connect to host(%s:%d)", numeric_host, target_port);
      } else {
        code = WaitConnected(fd, numeric_host, target_port, cancel, context);
      }
    }
    if (code == 0) {
      m_socket = fd;
      connected = true;
    } else {
      CloseFd(fd);
    }
  }
  if (!connected) {
    WEX_LOG_ERROR("error:no available addrinfo for %s", target.c_str());
    return code;
  }
  if (proxied) code = RunProxyHandshake(host == nullptr ? "" : host, port);
  if (code != 0) CloseFd(m_socket);
  return code;
}

// ---------------------------------------------------------------------------------------
// Transfers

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
  TransferMode mode(m_socket, m_connectTimeout, cancel != nullptr, SO_SNDTIMEO, m_sendTimeout);
  const auto* p = static_cast<const char*>(buffer);
  size_t rest = static_cast<size_t>(length);
  for (;;) {
    long n = wex::sockio::SendSome(m_socket, p, rest);
    if (n > 0 && static_cast<size_t>(n) == rest) {
      WEX_LOG_DEBUG("sending completed(%d)", length);
      return 0;
    }
    if (n > 0) {
      p += n;
      rest -= static_cast<size_t>(n);
      WEX_LOG_DEBUG("sent data = %d/%d", length - static_cast<int>(rest), length);
      continue;
    }
    int error = LastError();
    if (n == 0) {
      WEX_LOG_ERROR("error[%u]:maybe no data sent", U(error));
      return Code(kSendFailed, error);
    }
    if (error != platform::kWsaEwouldblock) {
      WEX_LOG_ERROR("error[%u]:send(socket=%d)", U(error), m_socket);
      return Code(kSendFailed, error);
    }
    WEX_LOG_DEBUG("send timeout");
    if (mode.kernel_timed()) return WaitFailure(kSendFailed, Wait::kTimeout, m_sendTimeout);
    Wait wait = wex::sockio::WaitFor(m_socket, POLLOUT, m_sendTimeout, cancel, context);
    if (wait != Wait::kReady) return WaitFailure(kSendFailed, wait, m_sendTimeout);
  }
}

uint32_t CWexSocket::SendMsg(const WexBuf* first, const WexBuf* second) {
  return SendTwo(first, second, nullptr, nullptr);
}

uint32_t CWexSocket::SendMsgWithCB(const WexBuf* first, const WexBuf* second, CWexSocketCancel cancel,
                                   void* context) {
  CWexSocketCancel stop_test = Settings().send_stop_test.load();
  return SendTwo(first, second, stop_test != nullptr ? stop_test : cancel, context);
}

uint32_t CWexSocket::SendTwo(const WexBuf* first, const WexBuf* second, CWexSocketCancel cancel, void* context) {
  if (first == nullptr || second == nullptr || (first->buf == nullptr && first->len != 0) ||
      (second->buf == nullptr && second->len != 0)) {
    WEX_LOG_ERROR("error:invalid argument(%s,%s)", first == nullptr ? "null" : "first",
                  second == nullptr ? "null" : "second");
    return kInvalidArgument;
  }
  TransferMode mode(m_socket, m_connectTimeout, cancel != nullptr, SO_SNDTIMEO, m_sendTimeout);
  const size_t total = static_cast<size_t>(first->len) + second->len;
  size_t sent = 0;
  for (;;) {
    const size_t rest = total - sent;
    iovec parts[2];
    int count = 0;
    if (sent < first->len) {
      parts[count++] = {first->buf + sent, first->len - sent};
      parts[count++] = {second->buf, second->len};
    } else {
      parts[count++] = {second->buf + (sent - first->len), rest};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    long n;
    do {
      n = sendmsg(m_socket, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      if (static_cast<size_t>(n) > rest) {
        WEX_LOG_ERROR("sending overflow(%d/%d)", static_cast<int>(n), static_cast<int>(rest));
        return kSendFailed;
      }
      if (static_cast<size_t>(n) == rest) return 0;
      if (n == 0) {
        WEX_LOG_ERROR("sending impossible");
        return kSendFailed;
      }
      sent += static_cast<size_t>(n);
      WEX_LOG_DEBUG("sent data=%d/%d", static_cast<int>(sent), static_cast<int>(total));
      continue;
    }
    int error = platform::CaptureSocketError();
    if (error != platform::kWsaEwouldblock) {
      WEX_LOG_ERROR("error[%u]:send(socket=%d)", U(error), m_socket);
      return Code(kSendFailed, error);
    }
    WEX_LOG_DEBUG("send timeout");
    if (mode.kernel_timed()) return WaitFailure(kSendFailed, Wait::kTimeout, m_sendTimeout);
    Wait wait = wex::sockio::WaitFor(m_socket, POLLOUT, m_sendTimeout, cancel, context);
    if (wait != Wait::kReady) return WaitFailure(kSendFailed, wait, m_sendTimeout);
  }
}

uint32_t CWexSocket::RecvData(void* buffer, int length) { return Receive(buffer, length, nullptr, nullptr); }

uint32_t CWexSocket::RecvDataWithCB(void* buffer, int length, CWexSocketCancel cancel, void* context) {
  return Receive(buffer, length, cancel, context);
}

uint32_t CWexSocket::Receive(void* buffer, int length, CWexSocketCancel cancel, void* context) {
  if (buffer == nullptr || length < 1) {
    WEX_LOG_ERROR("error:invalid argument(%s,%d)", buffer == nullptr ? "null" : "buffer", length);
    return kInvalidArgument;
  }
  TransferMode mode(m_socket, m_connectTimeout, cancel != nullptr, SO_RCVTIMEO, m_recvTimeout);
  auto* p = static_cast<char*>(buffer);
  size_t rest = static_cast<size_t>(length);
  for (;;) {
    long n = wex::sockio::RecvSome(m_socket, p, rest);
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

uint32_t CWexSocket::DoGracefulTermination(void* scratch, int length) {
  if (scratch == nullptr || length < 1) {
    WEX_LOG_ERROR("error:invalid argument(%s,%d)", scratch == nullptr ? "null" : "buffer", length);
    return kInvalidArgument;
  }
  WEX_LOG_INFO("start");
  SetTransferMode();
  uint32_t code = 0;
  for (;;) {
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
  wex::sockio::SetNonBlocking(m_socket, false);
  return code;
}

// ---------------------------------------------------------------------------------------
// Serving

CWexSocket::PortRange CWexSocket::SearchRange() {
  ProcessSettings& settings = Settings();
  const PortRange fallback = options_.engine_library ? PortRange{settings.engine_low, settings.engine_high}
                                                     : PortRange{kOldEngineLow, kOldEngineHigh};
  if (settings.peer_set) return {settings.peer_low, settings.peer_high};
  CWexMappedPortQuery query = settings.mapped_ports.load();
  if (query == nullptr) return fallback;
  CWexMappedPortSpan span = query();
  if (!span.gateway_found) return fallback;
  if (!span.any_mapped) {
    WEX_LOG_INFO("available ports=%d~%d", fallback.low, fallback.high);
    return fallback;
  }
  WEX_LOG_INFO("available ports=%d~%d", span.lowest, span.highest);
  return {span.lowest, span.highest};
}

uint32_t CWexSocket::FindAvailablePortV4(uint16_t* port) {
  if (port == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kInvalidArgument;
  }
  const PortRange range = SearchRange();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    int error = platform::CaptureSocketError();
    WEX_LOG_ERROR("error[%u]:create socket", U(error));
    return Code(kCreateFailed, error);
  }
  AllowAddressReuse(fd);
  int last_error = 0;
  for (int candidate = range.low; candidate <= range.high && candidate <= 65535; ++candidate) {
    if (candidate < 1) continue;
    if (BindIPv4Any(fd, static_cast<uint16_t>(candidate))) {
      *port = static_cast<uint16_t>(candidate);
      CloseFd(fd);
      return 0;
    }
    int error = LastError();
    if (options_.engine_library) {
      last_error = error;
    } else if (error == platform::kWsaEaddrinuse) {
      WEX_LOG_INFO("port(%d) is using", candidate);
    } else {
      WEX_LOG_ERROR("error[%u]:bind socket", U(error));
      CloseFd(fd);
      return Code(kBindFailed, error);
    }
  }
  CloseFd(fd);
  WEX_LOG_ERROR("error:all ports bound");
  return Code(kAllPortsBound, last_error);
}

uint32_t CWexSocket::FindAvailablePortEx(uint16_t* port) {
  if (port == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kInvalidArgument;
  }
  const PortRange range = SearchRange();
  for (int candidate = range.low; candidate <= range.high && candidate <= 65535; ++candidate) {
    if (candidate < 1) continue;
    AddrInfoList found;
    int rc = Resolve(nullptr, std::to_string(candidate).c_str(), AI_PASSIVE, found);
    if (rc != 0) {
      WEX_LOG_ERROR("error[%d,%u]:getaddrinfo(port=%d)", rc, U(AddrInfoError(rc)), candidate);
      continue;
    }
    std::vector<int> bound;
    bool port_ok = true;
    for (addrinfo* entry = found.head; entry != nullptr && port_ok; entry = entry->ai_next) {
      int fd = socket(entry->ai_family, SOCK_STREAM, IPPROTO_TCP);
      int error = fd < 0 ? platform::CaptureSocketError() : 0;
      if (fd >= 0) {
        AllowAddressReuse(fd);
        OnlyV6(fd, entry->ai_family);
        if (IsLinkLocalWithoutScope(entry->ai_addr)) {
          WEX_LOG_WARN("error:IPv6 link local addresses should specify a scope ID");
        }
        if (bind(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
          bound.push_back(fd);
          continue;
        }
        error = platform::CaptureSocketError();
        CloseFd(fd);
      }
      const bool unsupported = error == platform::kWsaEafnosupport || error == platform::kWsaEprotonosupport;
      if (unsupported && entry->ai_next != nullptr) {
        WEX_LOG_INFO("[%u]keep going...", U(error));
      } else if (error == platform::kWsaEaddrinuse) {
        WEX_LOG_INFO("port(%d) is using(af=%d)", candidate, entry->ai_family);
        port_ok = false;
      } else if (fd < 0 && !unsupported) {
        WEX_LOG_ERROR("error[%u]:create socket(af=%d)", U(error), entry->ai_family);
        port_ok = false;
      } else {
        WEX_LOG_ERROR("error[%u]:bind socket(af=%d)", U(error), entry->ai_family);
        port_ok = false;
      }
    }
    for (int& fd : bound) CloseFd(fd);
    if (port_ok) {
      *port = static_cast<uint16_t>(candidate);
      return 0;
    }
  }
  WEX_LOG_ERROR("error:all ports bound");
  return kAllPortsBound;
}

void CWexSocket::CloseListenSlots() {
  for (int& slot : m_listenSockets) {
    // shutdown first: on Linux a plain close does not wake a wait on the socket.
    if (slot >= 0) shutdown(slot, SHUT_RDWR);
    CloseFd(slot);
  }
}

void CWexSocket::CloseSocket() { CloseFd(m_socket); }

uint32_t CWexSocket::ServerV4(uint16_t* port) {
  if (port == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kInvalidArgument;
  }
  CloseListenSlots();
  uint16_t chosen = *port;
  if (chosen == 0) {
    uint32_t code = FindAvailablePortV4(&chosen);
    if (code != 0) {
      if (!options_.engine_library) WEX_LOG_ERROR("error[0x%08X]:no available port", code);
      return code;
    }
  }
  int& fd = m_listenSockets[0];
  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    int error = platform::CaptureSocketError();
    WEX_LOG_ERROR("error[%lu]:create socket", static_cast<unsigned long>(error));
    return Code(kCreateFailed, error);
  }
  AllowAddressReuse(fd);
  for (int round = 0;; ++round) {
    if (BindIPv4Any(fd, chosen, options_.listen_address)) break;
    int error = LastError();
    if (error != platform::kWsaEaddrinuse || round >= kMaxRebindRounds) {
      WEX_LOG_ERROR("error[%lu]:bind socket", static_cast<unsigned long>(error));
      CloseFd(fd);
      return Code(kBindFailed, error);
    }
    uint32_t code = FindAvailablePortV4(&chosen);
    if (code != 0) {
      WEX_LOG_ERROR("error[0x%08X]:no available port", code);
      CloseFd(fd);
      return code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (listen(fd, options_.engine_library ? SOMAXCONN : 5) != 0) {
    int error = platform::CaptureSocketError();
    WEX_LOG_ERROR("error[%lu]:listen socket", static_cast<unsigned long>(error));
    CloseFd(fd);
    return Code(kListenFailed, error);
  }
  *port = chosen;
  return 0;
}

uint32_t CWexSocket::ServerEx(uint16_t* port) {
  if (port == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kInvalidArgument;
  }
  CloseListenSlots();
  uint16_t chosen = *port;
  if (chosen == 0) {
    uint32_t code = FindAvailablePortEx(&chosen);
    if (code != 0) {
      WEX_LOG_ERROR("error[0x%08X]:no available port", code);
      return code;
    }
  }
  const int backlog = options_.engine_library ? SOMAXCONN : 5;
  for (int round = 0;; ++round) {
    AddrInfoList found;
    int rc = Resolve(nullptr, std::to_string(chosen).c_str(), AI_PASSIVE, found);
    if (rc != 0) {
      int error = AddrInfoError(rc);
      WEX_LOG_ERROR("error[%d,%u]:getaddrinfo(port=%d)", rc, U(error), chosen);
      return Code(kLookupFailed, error);
    }
    uint32_t code = 0;
    int slots = 0;
    bool in_use = false;
    int in_use_family = 0;
    for (addrinfo* entry = found.head; entry != nullptr && slots < kListenSlots; entry = entry->ai_next) {
      int fd = socket(entry->ai_family, SOCK_STREAM, IPPROTO_TCP);
      if (fd < 0) {
        int error = platform::CaptureSocketError();
        WEX_LOG_ERROR("error[%u]:create socket(af=%d)", U(error), entry->ai_family);
        code = Code(kCreateFailed, error);
        continue;
      }
      AllowAddressReuse(fd);
      OnlyV6(fd, entry->ai_family);
      if (IsLinkLocalWithoutScope(entry->ai_addr)) {
        WEX_LOG_WARN("error:IPv6 link local addresses should specify a scope ID");
      }
      if (bind(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
        int error = platform::CaptureSocketError();
        CloseFd(fd);
        if (error == platform::kWsaEaddrinuse) {
          in_use = true;
          in_use_family = entry->ai_family;
          break;
        }
        WEX_LOG_ERROR("error[%lu]:bind socket(af=%d)", static_cast<unsigned long>(error), entry->ai_family);
        code = Code(kBindFailed, error);
        continue;
      }
      if (listen(fd, backlog) != 0) {
        int error = platform::CaptureSocketError();
        WEX_LOG_ERROR("error[%lu]:listen socket(af=%d)", static_cast<unsigned long>(error), entry->ai_family);
        CloseFd(fd);
        code = Code(kListenFailed, error);
        continue;
      }
      m_listenSockets[slots] = fd;
      WEX_LOG_INFO("server sock(idx=%d,sock=%d,af=%d,port=%d)", slots, fd, entry->ai_family, chosen);
      ++slots;
    }
    if (in_use) {
      CloseListenSlots();
      if (round >= kMaxRebindRounds) {
        WEX_LOG_ERROR("error[%lu]:bind socket(af=%d)", static_cast<unsigned long>(platform::kWsaEaddrinuse),
                      in_use_family);
        return Code(kBindFailed, platform::kWsaEaddrinuse);
      }
      uint32_t search = FindAvailablePortEx(&chosen);
      if (search != 0) {
        WEX_LOG_ERROR("error[0x%08X]:no available port(af=%d)", search, in_use_family);
        return search;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (slots == 0) {
      WEX_LOG_ERROR("error:no available server socket");
      return code != 0 ? code : kNothingConverted;
    }
    *port = chosen;
    return 0;
  }
}

namespace {

// Waits up to the accept limit for any of `count` listening sockets. Answers the
// number ready (0 on time-out) or -1 with the Winsock error set.
int WaitListeners(pollfd* entries, int count) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(kAcceptWaitSeconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int n = poll(entries, static_cast<nfds_t>(count), left > 0 ? static_cast<int>(left) : 0);
    if (n >= 0) return n;
    if (errno != EINTR) {
      platform::CaptureSocketError();
      return -1;
    }
  }
}

}  // namespace

uint32_t CWexSocket::AcceptEx() {
  WEX_LOG_INFO("now a connection is pending");
  pollfd entries[kListenSlots];
  int slot_of[kListenSlots];
  int count = 0;
  for (int i = 0; i < kListenSlots; ++i) {
    if (m_listenSockets[i] < 0) continue;
    entries[count] = {m_listenSockets[i], POLLIN, 0};
    slot_of[count++] = i;
  }
  uint32_t code = 0;
  int ready = 0;
  if (count == 0) {
    // Nothing to wait on: the wait itself fails, as it does for a closed listener.
    platform::WsaSetLastError(platform::kWsaEnotsock);
    ready = -1;
  } else {
    ready = WaitListeners(entries, count);
  }
  if (ready < 0) {
    int error = LastError();
    WEX_LOG_ERROR("error[%d]:socket multiplexing", error);
    code = Code(kAcceptFailed, error);
  } else if (ready == 0) {
    Timeout();
    WEX_LOG_ERROR("time limit(%d sec) expired for socket multiplexing", kAcceptWaitSeconds);
    code = kAcceptTimeout;
  } else {
    int last_error = 0;
    bool accepted = false;
    for (int i = 0; i < count && !accepted; ++i) {
      if (entries[i].revents == 0) continue;
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      int fd = accept(entries[i].fd, reinterpret_cast<sockaddr*>(&address), &length);
      if (fd < 0) {
        last_error = platform::CaptureSocketError();
        WEX_LOG_ERROR("error[%d]:accept()(idx=%d,sock=%d)", last_error, slot_of[i], entries[i].fd);
        continue;
      }
      m_socket = fd;
      accepted = true;
      WEX_LOG_INFO("accept() success(idx=%d,sock=%d,af=%d)", slot_of[i], fd, address.ss_family);
    }
    if (!accepted) code = Code(kAcceptFailed, last_error);
  }
  if (code != 0) CloseSocket();
  return code;
}

uint32_t CWexSocket::AcceptV4() {
  WEX_LOG_INFO("now a connection is pending");
  uint32_t code = 0;
  int ready = -1;
  pollfd entry{m_listenSockets[0], POLLIN, 0};
  if (entry.fd < 0) {
    platform::WsaSetLastError(platform::kWsaEnotsock);
  } else {
    ready = WaitListeners(&entry, 1);
  }
  if (ready < 0) {
    int error = LastError();
    WEX_LOG_ERROR("error[%d]:socket multiplexing", error);
    code = Code(kAcceptFailed, error);
  } else if (ready == 0) {
    Timeout();
    WEX_LOG_ERROR("time limit(%d sec) expired for socket multiplexing", kAcceptWaitSeconds);
    code = kAcceptTimeout;
  } else {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int fd = accept(entry.fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (fd < 0) {
      int error = platform::CaptureSocketError();
      WEX_LOG_ERROR("error[%d]:accept", error);
      code = Code(kAcceptFailed, error);
    } else {
      m_socket = fd;
      WEX_LOG_INFO("accept() success");
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
      m_peerAddress = text;
      m_peerPort = ntohs(address.sin_port);
      if (options_.engine_library) SetNoDelay(fd);
    }
  }
  if (code != 0) CloseSocket();
  return code;
}
