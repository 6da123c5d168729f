/*
 * Runs a small HTTP server for tests that stores the uploads it reads in full and answers them
 * with the status held in status_. A single thread accepts connections and serves them one after
 * another, one request each. The uploads are shared with the test under mutex_, and Uploads hands
 * out a copy. Stop sets stop_ and joins the thread before closing the listener that thread polls.
 */
#include "testing/qvl/snapshot_imitation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/qvl/socket_io.h"

namespace testsupport::qvl {
namespace {

constexpr auto kRequestTime = std::chrono::seconds(30);

// The value of header `name` in `head`, or "".
std::string HeaderValue(const std::string& head, const char* name) {
  // The line break in front ties the match to the start of a line, so a name inside another
  // header's value is not found. Case is ignored.
  const std::string wanted = std::string("\r\n") + name + ":";
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) {
    if (strncasecmp(head.c_str() + at, wanted.c_str(), wanted.size()) != 0) continue;
    size_t begin = at + wanted.size();
    while (begin < head.size() && head[begin] == ' ') ++begin;
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }
  return {};
}

}  // namespace

bool SnapshotImitation::Start(const std::string& address) {
  listener_ = ListenLoopback(address, 0, port_);
  if (listener_ < 0) return false;
  address_ = address;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void SnapshotImitation::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

std::vector<SnapshotImitation::Upload> SnapshotImitation::Uploads() const {
  std::lock_guard hold(mutex_);
  return uploads_;
}

void SnapshotImitation::Serve() {
  while (!stop_) {
    pollfd entry{listener_, POLLIN, 0};
    // The short timeout lets the loop look at stop_ about every 50 ms when nobody connects.
    if (poll(&entry, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    ServeOne(fd, std::string(text) + ":" + std::to_string(ntohs(from.sin_port)));
    close(fd);
  }
}

void SnapshotImitation::ServeOne(int fd, const std::string& peer) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
  std::string head;
  // Read byte by byte, so that nothing of the body is taken along with the head.
  while (head.size() < kMaxHead && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    uint8_t byte = 0;
    if (!ReadExactly(fd, &byte, 1, deadline, stop_)) return;
    head.push_back(static_cast<char>(byte));
  }
  if (head.size() >= kMaxHead) return;
  const std::string length_text = HeaderValue(head, "Content-Length");
  const unsigned long long length = std::strtoull(length_text.c_str(), nullptr, 10);
  // The length is bounded before the body is sized from it. Text that is not a number parses as 0
  // and counts as an empty body.
  if (length_text.empty() || length > kMaxBody) return;
  Upload upload;
  upload.request_line = head.substr(0, head.find("\r\n"));
  upload.content_type = HeaderValue(head, "Content-type");
  upload.peer = peer;
  upload.body.resize(length);
  if (length != 0 && !ReadExactly(fd, reinterpret_cast<uint8_t*>(upload.body.data()), length, deadline, stop_)) return;
  {
    std::lock_guard hold(mutex_);
    // Stored before the answer goes out, so a client that has its answer can rely on Uploads. Past
    // kMaxUploads the upload is dropped but answered all the same.
    if (uploads_.size() < kMaxUploads) uploads_.push_back(std::move(upload));
  }
  const std::string answer = "HTTP/1.1 " + std::to_string(status_.load()) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  SendAll(fd, std::vector<uint8_t>(answer.begin(), answer.end()));
}

}  // namespace testsupport::qvl
