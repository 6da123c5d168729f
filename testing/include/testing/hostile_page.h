// What a page outside a deployment's allow-list, or another local program, does to the
// loopback servers of the manager and the streamer: session creates that name no page or
// a foreign one, and connections that never finish their request. The whole-program
// tests and the system run use them to show that both servers refuse and keep serving.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The status line's code of one GET of `target` on 127.0.0.1:`port` with the extra
// header lines `headers` ("Origin: ..."), or 0 when no whole status line came in time.
int LoopbackGetStatus(uint16_t port, const std::string& target, const std::vector<std::string>& headers,
                      std::chrono::milliseconds timeout);

// The headers of creates from pages other than `allowed_origin`'s: none at all, foreign
// Origins and Referers, and a Referer that only starts like the allowed page.
std::vector<std::vector<std::string>> ForeignPageHeaders(const std::string& allowed_origin);

// Holds `count` connections to 127.0.0.1:`port` that each sent the start of a request
// head and never finish it, until it is destroyed; those the server drops are replaced,
// a few each tenth of a second.
class SlowConnections {
 public:
  SlowConnections(uint16_t port, size_t count);
  ~SlowConnections();
  SlowConnections(const SlowConnections&) = delete;
  SlowConnections& operator=(const SlowConnections&) = delete;

  // Connections opened so far, the reopened ones included.
  size_t opened() const { return opened_.load(); }

 private:
  int Open() const;
  void Hold();

  uint16_t port_;
  size_t count_;
  std::atomic<size_t> opened_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace testsupport
