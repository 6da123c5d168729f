// Connecting: directly or through the process's proxy, over IPv4 only or over every
// address family a name resolves to, waiting under the connect time-out or not at all.
#include <cerrno>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/socket_errors.h"
#include "socket_internal.h"
#include "wex/file_log.h"
#include "wex/proxy.h"
#include "wex/socket.h"

using namespace wex::socket_detail;

// The entries below differ in two ways: m_dualStack or the name picks ConnectV4 or ConnectDual,
// and the last argument says whether to wait for a pending connect.
uint32_t CWexSocket::ConnectHost(const char* host, uint16_t port) {
  return m_dualStack ? ConnectHostEx(host, port) : ConnectHostV4(host, port);
}
uint32_t CWexSocket::ConnectHostV4(const char* host, uint16_t port) {
  return ConnectV4(host, port, nullptr, nullptr, true);
}
uint32_t CWexSocket::ConnectHostEx(const char* host, uint16_t port) {
  return ConnectDual(host, port, nullptr, nullptr, true);
}
// The cancel callback and its context are consulted only while waiting for the connect; they are
// not handed to the proxy handshake.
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
// May return 0 while the connect is still pending, so the caller must wait for the socket to
// become writable. With a zero m_connectTimeout the socket is blocking and connect itself waits. A
// proxy handshake still runs before the return.
uint32_t CWexSocket::CreateConnectedSock(const char* host, uint16_t port) {
  return m_dualStack ? CreateConnectedSockEx(host, port) : CreateConnectedSockV4(host, port);
}
uint32_t CWexSocket::CreateConnectedSockV4(const char* host, uint16_t port) {
  return ConnectV4(host, port, nullptr, nullptr, false);
}
uint32_t CWexSocket::CreateConnectedSockEx(const char* host, uint16_t port) {
  return ConnectDual(host, port, nullptr, nullptr, false);
}

// Must run before connect: the receive buffer affects the window scale agreed while connecting,
// and only a non-blocking socket lets the wait be limited by m_connectTimeout.
void CWexSocket::PrepareConnectedSocket(int fd) {
  if (options_.engine_library) {
    SetNoDelay(fd);
  } else {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &m_sendBufferSize, sizeof m_sendBufferSize);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_recvBufferSize, sizeof m_recvBufferSize);
  }
  if (m_connectTimeout != 0) wex::sockio::SetNonBlocking(fd, true);
}

// Waits for a pending connect and finds out how it ended. Readiness alone proves nothing, since a
// failed connect also makes the socket ready; SO_ERROR holds the outcome.
uint32_t CWexSocket::WaitConnected(int fd, const char* host, int port, CWexSocketCancel cancel, void* context) {
  short revents = 0;
  Wait wait = wex::sockio::WaitFor(fd, POLLIN | POLLOUT, m_connectTimeout, cancel, context, &revents);
  if (wait == Wait::kTimeout) {
    int error = Timeout();
    WEX_LOG_ERROR("error[%d]:socket time out(%d)", error, m_connectTimeout);
    return Code(wex::kSocketConnectFailed, error);
  }
  if (wait != Wait::kReady) return WaitFailure(wex::kSocketConnectFailed, wait, m_connectTimeout);
  int so_error = 0;
  socklen_t length = sizeof so_error;
  // Reading SO_ERROR also clears it, so the value is kept and used for both the test and the code.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
  if (so_error != 0 || (revents & POLLERR) != 0) {
    int error = so_error != 0 ? platform::WsaFromErrno(so_error) : LastError();
    // Keeps LastError in step with the code returned.
    platform::WsaSetLastError(error);
    WEX_LOG_ERROR("error[%d]:connect to host(%s:%d)", error, host, port);
    return Code(wex::kSocketConnectFailed, error);
  }
  return 0;
}

// Makes one attempt at one address. On success fd is open, connected or, without wait, perhaps
// still pending; on failure it is -1 and nothing is left to close. shown_host serves the log only.
uint32_t CWexSocket::ConnectAddress(const sockaddr* address, unsigned length, const char* shown_host,
                                    uint16_t port, CWexSocketCancel cancel, void* context, bool wait, int& fd) {
  fd = socket(address->sa_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    int error = platform::CaptureSocketError();
    WEX_LOG_ERROR("error[%u]:create socket", U(error));
    return Code(wex::kSocketCreateFailed, error);
  }
  PrepareConnectedSocket(fd);
  // The source address is a 32-bit number in host order, so it applies to IPv4 alone; IPv6
  // attempts go out unbound. The port stays 0, which lets the system choose one.
  if (address->sa_family == AF_INET && options_.source_address != 0) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(options_.source_address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      int error = platform::CaptureSocketError();
      WEX_LOG_ERROR("error[%u]:bind source address", U(error));
      CloseFd(fd);
      return Code(wex::kSocketBindFailed, error);
    }
  }
  uint32_t code = 0;
  if (connect(fd, address, length) != 0) {
    // An interrupted connect goes on in the background, as a pending one does.
    int error = errno == EINTR ? platform::kWsaEwouldblock : platform::CaptureSocketError();
    // Only errors other than "would block" are final here; a pending connect is either left to the
    // caller or waited for.
    if (error != platform::kWsaEwouldblock) {
      WEX_LOG_ERROR("error[%u]:connect to host(%s:%d)", U(error), shown_host, port);
      code = Code(wex::kSocketConnectFailed, error);
    } else if (!wait) {
      WEX_LOG_INFO("not yet:connect to host(%s:%d)", shown_host, port);
    } else {
      code = WaitConnected(fd, shown_host, port, cancel, context);
    }
  }
  // The error is already in code, so closing cannot disturb it.
  if (code != 0) CloseFd(fd);
  return code;
}

// Expects m_socket to hold the connection to the proxy, and asks the proxy for the real
// destination. Without a proxy it does nothing and returns 0. A failed handshake closes m_socket,
// so a caller never keeps a half-built tunnel.
uint32_t CWexSocket::OpenTunnel(const std::string& destination, uint16_t port) {
  const CWexProxy& proxy = *m_proxy;
  uint32_t code = 0;
  // Through a proxy whose connect is still pending, the handshake's own waits hold the
  // first request until the connection is writable.
  switch (proxy.type()) {
    case kWexProxyHttp:
      code = CWexProxy::ConnectHTTPProxy(m_socket, m_connectTimeout, destination.c_str(), port,
                                         proxy.user().c_str(), proxy.password().c_str());
      break;
    case kWexProxySocks4:
      // SOCKS4 has a user field but none for a password, so the password is not passed.
      code = CWexProxy::ConnectSOCKS4(m_socket, m_connectTimeout, destination.c_str(), port, proxy.user().c_str());
      break;
    case kWexProxySocks5:
      code = CWexProxy::ConnectSOCKS5(m_socket, m_connectTimeout, destination.c_str(), port,
                                      proxy.user().c_str(), proxy.password().c_str());
      break;
    default:
      break;
  }
  if (code != 0) CloseFd(m_socket);
  return code;
}

// Looks the host up before considering the proxy, so a failed lookup ends the call even when a
// proxy is set. The proxy then receives the resolved address, whereas ConnectDual hands it the
// host as given.
uint32_t CWexSocket::ConnectV4(const char* host, uint16_t port, CWexSocketCancel cancel, void* context, bool wait) {
  std::string resolved;
  if (uint32_t code = GetAvailableHostIPV4(host, resolved)) return code;

  const bool proxied = m_proxy->type() != kWexProxyNone;
  // From here on the target is where the socket connects; resolved and port remain the final
  // destination for the tunnel.
  const std::string target = proxied ? m_proxy->address() : resolved;
  const uint16_t target_port = proxied ? m_proxy->port() : port;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target_port);
  // inet_aton returns 0 on failure, unlike most socket calls.
  if (inet_aton(target.c_str(), &address.sin_addr) == 0) {
    // A proxy whose host did not resolve has no address to connect to.
    m_socket = -1;
    platform::WsaSetLastError(platform::kWsaEaddrnotavail);
    WEX_LOG_ERROR("error[%u]:connect to host(%s:%d)", U(platform::kWsaEaddrnotavail), target.c_str(), target_port);
    return Code(wex::kSocketConnectFailed, platform::kWsaEaddrnotavail);
  }
  // Writes straight into m_socket without closing what it held, so close an earlier connection
  // first.
  uint32_t code = ConnectAddress(reinterpret_cast<const sockaddr*>(&address), sizeof address, target.c_str(),
                                 target_port, cancel, context, wait, m_socket);
  if (code != 0) return code;
  return OpenTunnel(resolved, port);
}

// Tries the addresses in the order getaddrinfo gives them until one connects. Without wait, a
// pending connect counts as success, so later addresses are not tried even if that one fails
// afterwards.
uint32_t CWexSocket::ConnectDual(const char* host, uint16_t port, CWexSocketCancel cancel, void* context, bool wait) {
  const bool proxied = m_proxy->type() != kWexProxyNone;
  // A std::string must not be built from a null pointer, hence the test here; the direct case
  // refuses null just below.
  const std::string target = proxied ? m_proxy->address() : std::string(host == nullptr ? "" : host);
  const uint16_t target_port = proxied ? m_proxy->port() : port;
  if (!proxied && host == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kInvalidArgument;
  }
  AddrInfoList found;
  // The port goes in as decimal digits, so no service name has to be looked up.
  int rc = Resolve(target.c_str(), std::to_string(target_port).c_str(), 0, found);
  if (rc != 0) {
    int error = AddrInfoError(rc);
    WEX_LOG_ERROR("error[%d,%u]:getaddrinfo(%s)", rc, U(error), target.c_str());
    return Code(wex::kSocketLookupFailed, error);
  }
  // Returned if the list holds no entry; otherwise each attempt overwrites it.
  uint32_t code = kNothingConverted;
  // Each attempt gets the full m_connectTimeout: with 500 ms, three silent addresses take about
  // 1.5 s.
  for (addrinfo* entry = found.head; entry != nullptr; entry = entry->ai_next) {
    // Starts empty so that the log has a valid string even if getnameinfo fails, as its result is
    // not checked.
    char numeric_host[NI_MAXHOST] = "";
    char numeric_service[NI_MAXSERV] = "";
    getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric_host, sizeof numeric_host, numeric_service,
                sizeof numeric_service, NI_NUMERICHOST | NI_NUMERICSERV);
    WEX_LOG_INFO("[%s]:%s", numeric_host, numeric_service);
    // A local descriptor leaves m_socket unchanged until an attempt succeeds.
    int fd = -1;
    code = ConnectAddress(entry->ai_addr, entry->ai_addrlen, numeric_host, target_port, cancel, context, wait, fd);
    if (code == 0) {
      // Must be set before OpenTunnel, which works on m_socket. A failed handshake ends the call;
      // the proxy's other addresses are not tried.
      m_socket = fd;
      return OpenTunnel(host == nullptr ? "" : host, port);
    }
  }
  WEX_LOG_ERROR("error:no available addrinfo for %s", target.c_str());
  // This is the code of the last address tried; earlier failures appear only in the log.
  return code;
}
