/*
 * Acts as an unwelcome HTTP client towards servers on 127.0.0.1. One part sends a single GET and
 * reduces the answer to its status code, with 0 when no usable answer came. The other runs a
 * thread that keeps a group of connections open with unfinished requests and replaces those the
 * server ends. Both connect and write through the same two helpers, and whoever receives a
 * descriptor from them closes it.
 */
#include "testing/hostile_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

namespace {

int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A send may take only part of the bytes, so the loop resumes at the offset reached. MSG_NOSIGNAL
// turns a closed peer into a false return instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int LoopbackGetStatus(uint16_t port, const std::string& target, const std::vector<std::string>& headers,
                      std::chrono::milliseconds timeout) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 0;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& line : headers) request += line + "\r\n";
  request += "Connection: close\r\n\r\n";
  std::string answer;
  // Fixed once, so each poll gets only the time left and a server that trickles bytes cannot
  // stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (SendAll(fd, request)) {
    // "HTTP/1.1 403 ..." : the code is all we read.
    while (answer.find("\r\n") == std::string::npos && answer.size() < 1024) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // In "HTTP/1.1 403 Forbidden" the code sits at indexes 9 to 11, hence the minimum of 12. A
  // status line cut short by the timeout or a close gives 0.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12 || answer.find("\r\n") == std::string::npos) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// The fifth set puts the allowed origin at the front of a longer host name, which a plain prefix
// comparison would accept; the last pairs a foreign Origin with an allowed Referer.
std::vector<std::vector<std::string>> ForeignPageHeaders(const std::string& allowed_origin) {
  return {
      {},
      {"Origin: http://evil.example.net"},
      {"Referer: http://evil.example.net/page.html"},
      {"Origin: null"},
      {"Referer: " + allowed_origin + ".evil.example.net/page.html"},
      {"Origin: http://evil.example.net", "Referer: " + allowed_origin + "/page.html"},
  };
}

SlowConnections::SlowConnections(uint16_t port, size_t count)
    : port_(port), count_(count), thread_([this] { Hold(); }) {}

SlowConnections::~SlowConnections() {
  // Must come before the join, since Hold leaves its loop only on seeing the flag. Hold then
  // closes the remaining sockets itself.
  stopping_ = true;
  thread_.join();
}

int SlowConnections::Open() const {
  const int fd = ConnectLoopback(port_);
  if (fd < 0) return -1;
  // A request line and one header line, never the blank line that ends the head.
  if (!SendAll(fd, "GET /index.m3u8 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SlowConnections::Hold() {
  // The first ones at once, then a few new ones a tick for those the server dropped: a
  // server that drops the oldest for each newcomer is held, not flooded.
  constexpr size_t kReopensPerTick = 10;
  std::vector<pollfd> held;
  // With 50 connections wanted and 15 dropped, the next round reopens at most 10 and the one after
  // it the other 5.
  for (size_t allowance = count_; !stopping_; allowance = kReopensPerTick) {
    for (; allowance > 0 && held.size() < count_; --allowance) {
      const int fd = Open();
      if (fd < 0) break;
      held.push_back({fd, POLLIN, 0});
      ++opened_;
    }
    if (held.empty()) {
      ::usleep(100 * 1000);
      continue;
    }
    if (::poll(held.data(), held.size(), 100) <= 0) continue;
    // Whatever the server says, or its close, ends that connection.
    for (pollfd& entry : held) {
      // poll reports POLLHUP and POLLERR unasked, so a reset connection is caught here too.
      if (entry.revents == 0) continue;
      ::close(entry.fd);
      entry.fd = -1;
    }
    std::erase_if(held, [](const pollfd& entry) { return entry.fd < 0; });
    ::usleep(100 * 1000);
  }
  for (const pollfd& entry : held) ::close(entry.fd);
}

}  // namespace testsupport
