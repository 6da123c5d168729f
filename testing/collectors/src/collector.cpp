/*
 * Runs two loopback servers for sender tests, one that records HTTPS POST requests and one that
 * accepts connections only to close them. Each serves on its own thread, which shares its record
 * with the test's thread under a mutex. In the collector, a handler stores the request, wakes any
 * waiter and then answers, and the test reads copies. Both shut down in the same order: wake the
 * thread, join it, then release what it was using.
 */
#include "testing/collector.h"

#include <httplib.h>

#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// The map orders names by exact case, so a lookup by key would miss "content-type" when
// "Content-Type" was sent; hence the scan. A header sent with an empty value looks the same as an
// absent one.
std::string CollectedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

HttpsCollector::HttpsCollector(const IssuedCertificate& server_certificate) : certificate_(server_certificate) {}

HttpsCollector::~HttpsCollector() { Stop(); }

// A running server is stopped first, so this also serves as a restart. Requests received earlier
// are kept, and counts go on from there.
bool HttpsCollector::Start(uint16_t port) {
  Stop();
  server_ = std::make_unique<httplib::SSLServer>(certificate_.certificate.c_str(), certificate_.key.c_str());
  // Reached when the certificate or key could not be loaded.
  if (!server_->is_valid()) return false;
  auto keep = [this](const httplib::Request& request, httplib::Response& response) {
    CollectedRequest got;
    got.method = request.method;
    got.path = request.path;
    for (const auto& [key, value] : request.headers) got.headers.emplace(key, value);
    got.body = request.body;
    {
      // Handlers run on the server's own threads. The request is stored before the answer leaves,
      // so a client that has its answer can count on finding the request in Received().
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(std::move(got));
    }
    arrived_.notify_all();
    response.set_content("{}", "application/json");
  };
  server_->Post("/track", keep);
  // Handlers are tried in the order of registration, so this one takes the POSTs to any other
  // path, and a request sent to the wrong place is recorded too.
  server_->Post(".*", keep);
  if (port == 0) {
    int bound = server_->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return false;
    port_ = static_cast<uint16_t>(bound);
  } else {
    if (!server_->bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
  }
  // The socket already listens: connections made before the thread runs just wait.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

// The thread uses server_ until listen_after_bind returns, so the join has to come before the
// reset. Calling this with nothing started does nothing.
void HttpsCollector::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string HttpsCollector::Address() const { return "127.0.0.1:" + std::to_string(port_) + "/track"; }

std::vector<CollectedRequest> HttpsCollector::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool HttpsCollector::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping as well, so requests that came earlier count. More
  // than `count` also satisfies it; false means the time ran out.
  return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

ClosingListener::ClosingListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, so the system picks a free one and getsockname reads it back. If any
  // step fails, the object stays without a thread and ok() is false.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // The wake pipe is looked at before the listening socket, so shutdown wins over connections
      // still queued.
      if (fds[1].revents != 0) return;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the close, so a sender that sees its connection drop is already in
        // accepted().
        ++accepted_;
      }
      ::close(client);
    }
  });
}

ClosingListener::~ClosingListener() {
  if (thread_.joinable()) {
    char byte = 0;
    // The thread polls without a timeout, and this byte is what gets it out. Its descriptors are
    // closed after the join, when nothing polls them any more.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string ClosingListener::Address() const { return "127.0.0.1:" + std::to_string(port_) + "/track"; }

size_t ClosingListener::accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

}  // namespace testsupport
