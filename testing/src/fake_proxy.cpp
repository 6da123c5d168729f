/*
 * A TCP server on loopback that plays a fixed script of reads, sends and pauses to whoever
 * connects. Its thread takes one connection at a time, runs the script from the start and closes
 * it, so a second client waits in the backlog. Bytes from all connections gather in one string
 * under a lock, readable while the thread runs. Waits for input are cut into 20 ms slices so that
 * the stop flag is noticed soon.
 */
#include "testing/fake_proxy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

constexpr int kSliceMs = 20;
// A step that waits longer than this for its peer gives up, so a broken test ends.
constexpr int kStepLimitMs = 20000;

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the system pick a free one, and getsockname reads it back into `address`.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("ScriptedPeer: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
  // The listener closes only after the join, because the thread still polls it.
  stop_ = true;
  thread_.join();
  close(listener_);
}

std::string ScriptedPeer::Received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

void ScriptedPeer::Run() {
  while (!stop_) {
    pollfd entry{listener_, POLLIN, 0};
    if (poll(&entry, 1, kSliceMs) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Serve(fd);
    close(fd);
  }
}

// Waits for and appends what is readable; false when the peer closed, failed or the
// step ran out of time.
bool ScriptedPeer::ReadSome(int fd, std::string& into) {
  // The limit applies to one call: 1000 empty slices of 20 ms. A step that calls again starts a
  // new count.
  for (int waited = 0; waited < kStepLimitMs && !stop_; waited += kSliceMs) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, kSliceMs) <= 0) continue;
    char buffer[4096];
    long n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    std::lock_guard<std::mutex> guard(lock_);
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  return false;
}

void ScriptedPeer::Serve(int fd) {
  for (const Step& step : script_) {
    switch (step.kind) {
      case Step::kRead: {
        std::string got;
        while (got.size() < step.count) {
          // Read no further than the step asks, so the next step sees its own bytes.
          pollfd entry{fd, POLLIN, 0};
          int waited = 0;
          while (!stop_ && waited < kStepLimitMs && poll(&entry, 1, kSliceMs) == 0) waited += kSliceMs;
          if (stop_ || waited >= kStepLimitMs) return;
          char buffer[4096];
          // For a count of 5000 the first recv asks for 4096 bytes, and if it gets them the next
          // asks for 904.
          size_t want = std::min(sizeof buffer, step.count - got.size());
          long n = recv(fd, buffer, want, 0);
          if (n <= 0) return;
          got.append(buffer, static_cast<size_t>(n));
          std::lock_guard<std::mutex> guard(lock_);
          received_.append(buffer, static_cast<size_t>(n));
        }
        break;
      }
      case Step::kReadUntil: {
        std::string got;
        // The bytes have to end with the marker: if more follows it in the same recv, the wait
        // goes on. The size check keeps the subtraction from wrapping.
        while (got.size() < step.bytes.size() || got.compare(got.size() - step.bytes.size(), step.bytes.size(),
                                                             step.bytes) != 0) {
          if (!ReadSome(fd, got)) return;
        }
        break;
      }
      case Step::kSend: {
        size_t sent = 0;
        while (sent < step.bytes.size()) {
          // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
          // peer into an error instead of a SIGPIPE that would end the process.
          long n = send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
        break;
      }
      // Here `count` is the pause in milliseconds after each byte, slept in slices: 50 becomes 20,
      // 20 and 10.
      case Step::kTrickle:
        for (char byte : step.bytes) {
          if (stop_ || send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
          for (size_t waited = 0; waited < step.count && !stop_; waited += kSliceMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<size_t>(kSliceMs, step.count - waited)));
          }
        }
        break;
      case Step::kClose:
        return;
      // Keeps the connection open and silent until the peer closes, 20 s pass without input, or
      // the object is destroyed.
      case Step::kHold: {
        std::string ignored;
        while (!stop_ && ReadSome(fd, ignored)) {
        }
        return;
      }
    }
  }
}

}  // namespace testsupport
