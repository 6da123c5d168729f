// Real proxy daemons for tests: tinyproxy (HTTP CONNECT, optionally with Basic
// authentication), squid (HTTP CONNECT) and danted (SOCKS4 and SOCKS5, optionally with
// user name and password), each started on a free loopback port with a generated configuration and
// killed and reaped when the object goes, whether the test passed or not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testing/process.h"

namespace testsupport {

class RealProxy {
 public:
  // tinyproxy; with a user, CONNECT needs Basic credentials.
  static std::unique_ptr<RealProxy> StartHttp(const std::string& user = {}, const std::string& password = {});
  // squid, open to loopback clients.
  static std::unique_ptr<RealProxy> StartSquid();
  // danted for SOCKS4 and SOCKS5. `username_method` makes it accept only RFC 1929
  // user/password checked against the system's accounts.
  static std::unique_ptr<RealProxy> StartSocks(bool username_method);

  ~RealProxy();
  RealProxy(const RealProxy&) = delete;
  RealProxy& operator=(const RealProxy&) = delete;

  uint16_t port() const { return port_; }
  // Why the start failed (the daemon's output), for the test's message.
  static const std::string& LastFailure();

  // The dedicated system account that the username method checks, from the set-up
  // script: nothing when the account or its password file is missing or unreadable.
  struct Account {
    std::string user;
    std::string password;
  };
  static std::optional<Account> SocksTestAccount();

 private:
  RealProxy() = default;
  static std::unique_ptr<RealProxy> Launch(const std::string& program, const std::string& config_name,
                                           const std::string& config_template);

  std::unique_ptr<TempDir> dir_;
  std::optional<ChildProcess> child_;
  uint16_t port_ = 0;
};

}  // namespace testsupport
