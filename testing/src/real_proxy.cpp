/*
 * Runs the installed proxy programs tinyproxy, squid and danted as children of a test. Each
 * starter composes a configuration with a port placeholder and passes it to one launch routine,
 * which fills in a free loopback port, writes the file into a fresh temporary directory, starts
 * the program and waits until it accepts a connection. A null result means it did not come up,
 * with the reason in a text shared by the whole process.
 */
#include "testing/real_proxy.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

constexpr const char* kAccountName = "wexproxytest";
constexpr const char* kAccountPasswordFile = "/var/lib/wex-test/proxy-account";

// Written on failure and not cleared by a later success, so it has a meaning only right after a
// null result.
std::string& Failure() {
  static std::string text;
  return text;
}

// A completed TCP connection is the sign of readiness; no proxy request is sent.
bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Replace(std::string text, const std::string& key, const std::string& value) {
  // The search goes on behind the inserted value, so a value that contains the key is not expanded
  // again. The key must not be empty, as it would match at every position.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

}  // namespace

RealProxy::~RealProxy() {
  // danted's mother process ends its children on SIGTERM; SIGKILL (the child's own
  // destructor) is the fallback.
  if (child_ && child_->running()) {
    child_->Kill(SIGTERM);
    child_->Wait(std::chrono::seconds(5));
  }
}

const std::string& RealProxy::LastFailure() { return Failure(); }

std::unique_ptr<RealProxy> RealProxy::Launch(const std::string& program, const std::string& config_name,
                                             const std::string& config_template) {
  // A free port can be taken between the probe and the daemon's bind: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<RealProxy> proxy(new RealProxy());
    proxy->dir_ = std::make_unique<TempDir>("proxy");
    proxy->port_ = FreeLoopbackPort();
    const auto config = proxy->dir_->path() / config_name;
    const auto log = proxy->dir_->path() / "daemon.log";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program reads it.
    std::ofstream(config) << Replace(config_template, "@PORT@", std::to_string(proxy->port_));
    std::vector<std::string> argv;
    // tinyproxy's -d and squid's -N keep them in the foreground. A program that went to the
    // background would look like a child that had ended.
    if (program == "tinyproxy") argv = {"tinyproxy", "-d", "-c", config.string()};
    else if (program == "squid") argv = {"squid", "-N", "-f", config.string()};
    else argv = {"danted", "-f", config.string(), "-N", "1", "-p", (proxy->dir_->path() / "danted.pid").string()};
    proxy->child_ = ChildProcess::Start(argv, {}, log);
    if (!proxy->child_) {
      // A program that cannot be spawned, perhaps because it is not installed, would fare no
      // better on another port, so there is no retry.
      Failure() = program + " could not be started";
      return nullptr;
    }
    const uint16_t port = proxy->port_;
    ChildProcess& child = *proxy->child_;
    // A child that exits ends the wait early, without using up the 10 seconds. The second
    // running() check rejects that case, and also the one where another process answers on the
    // port.
    if (WaitUntil([&] { return !child.running() || Accepts(port); }, std::chrono::seconds(10)) && child.running()) {
      return proxy;
    }
    // The log has to be read now: proxy is destroyed at the end of this pass, and its temporary
    // directory goes with it.
    Failure() = program + " did not come up: " + ReadFile(log);
  }
  return nullptr;
}

std::unique_ptr<RealProxy> RealProxy::StartHttp(const std::string& user, const std::string& password) {
  std::string config =
      "Port @PORT@\n"
      "Listen 127.0.0.1\n"
      "Timeout 30\n"
      "MaxClients 20\n"
      "Allow 127.0.0.1\n";
  // As root tinyproxy insists on dropping to an unprivileged user.
  if (geteuid() == 0) config += "User nobody\nGroup nogroup\n";
  // Without a user the proxy asks for no credentials, and the password is ignored.
  if (!user.empty()) config += "BasicAuth " + user + " " + password + "\n";
  return Launch("tinyproxy", "tinyproxy.conf", config);
}

// Squid applies the first http_access rule that matches, so the allow for loopback must stand
// before the deny for all.
std::unique_ptr<RealProxy> RealProxy::StartSquid() {
  // No cache, no logs but its own on stderr, no pinger; names resolve on loopback only.
  std::string config =
      "http_port 127.0.0.1:@PORT@\n"
      "acl loopback src 127.0.0.0/8\n"
      "http_access allow loopback\n"
      "http_access deny all\n"
      "cache deny all\n"
      "access_log none\n"
      "cache_store_log none\n"
      "cache_log /dev/stderr\n"
      "pid_filename none\n"
      "pinger_enable off\n"
      "dns_nameservers 127.0.0.1\n"
      "shutdown_lifetime 0 seconds\n";
  if (geteuid() == 0) config += "cache_effective_user nobody\ncache_effective_group nogroup\n";
  return Launch("squid", "squid.conf", config);
}

std::unique_ptr<RealProxy> RealProxy::StartSocks(bool username_method) {
  std::string config =
      "logoutput: stderr\n"
      "internal: 127.0.0.1 port = @PORT@\n"
      "external: 127.0.0.1\n"
      "clientmethod: none\n";
  config += username_method ? "socksmethod: username\n" : "socksmethod: none\n";
  // The username method reads the shadow passwords, which needs the privileged user.
  if (geteuid() == 0) config += "user.privileged: root\nuser.unprivileged: nobody\n";
  // danted checks the client rule when a connection arrives and the socks rule for its request.
  // The second admits only CONNECT to loopback targets, so tests stay on this machine.
  config +=
      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
  return Launch("danted", "danted.conf", config);
}

// Empty unless the account exists and the first line of the password file can be read and is not
// blank, so a caller can tell that the machine lacks the setup.
std::optional<RealProxy::Account> RealProxy::SocksTestAccount() {
  if (getpwnam(kAccountName) == nullptr) return std::nullopt;
  std::ifstream in(kAccountPasswordFile);
  std::string password;
  if (!in || !std::getline(in, password) || password.empty()) return std::nullopt;
  return Account{kAccountName, password};
}

}  // namespace testsupport
