// CWexProxy: the process-wide proxy setting and its three handshakes (HTTP CONNECT,
// SOCKS4, SOCKS5 with user name and password), which turn a TCP connection to the proxy
// into a tunnel to the destination. The host sets the proxy once for the process;
// CWexSocket's connects run the handshake of the configured type. The singleton is
// created on first use and never deleted.
#pragma once

#include <cstdint>
#include <string>

enum CWexProxyType : int {
  kWexProxyNone = 0,
  kWexProxyHttp = 1,
  kWexProxySocks4 = 2,
  kWexProxySocks5 = 3,
};

class CWexProxy {
 public:
  static CWexProxy* GetInstance();

  // Clears the setting; types 1 to 3 with a non-empty host store it (the host resolved
  // to IPv4 text). User and password may be null.
  void SetProxyInfo(int type, const char* host, uint16_t port, const char* user, const char* password);

  // The handshakes run on a socket already connected to the proxy. `timeout_ms` bounds
  // the whole handshake, however the proxy spreads its replies (below 1: no bound).
  // 0 when the tunnel is open.
  static uint32_t ConnectHTTPProxy(int socket, int timeout_ms, const char* host, uint16_t port,
                                   const char* user, const char* password);
  static uint32_t ConnectSOCKS4(int socket, int timeout_ms, const char* host, uint16_t port, const char* user);
  static uint32_t ConnectSOCKS5(int socket, int timeout_ms, const char* host, uint16_t port,
                                const char* user, const char* password);

  int type() const { return type_; }
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  CWexProxy() = default;

  int type_ = kWexProxyNone;
  std::string address_;
  uint16_t port_ = 0;
  std::string user_;
  std::string password_;
};
