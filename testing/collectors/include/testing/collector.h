// The web-log / analytics collector as the host programs meet it: an HTTPS server on
// 127.0.0.1 that accepts POST "/track" and keeps every request so a test can read what
// arrived, byte for byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_ca.h"

namespace httplib {
class SSLServer;
}

namespace testsupport {

struct CollectedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;

  std::string Header(const std::string& name) const;  // first value, case-insensitive; "" when absent
};

class HttpsCollector {
 public:
  explicit HttpsCollector(const IssuedCertificate& server_certificate);
  ~HttpsCollector();
  HttpsCollector(const HttpsCollector&) = delete;
  HttpsCollector& operator=(const HttpsCollector&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port). False when it cannot listen.
  bool Start(uint16_t port = 0);
  void Stop();
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>/track": the collector address setting of the sender.
  std::string Address() const;

  std::vector<CollectedRequest> Received() const;
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;

 private:
  IssuedCertificate certificate_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<CollectedRequest> received_;
};

// A collector that is down: it accepts TCP connections on 127.0.0.1 and closes them at
// once, counting them, so a sender's attempt can be seen without anything arriving.
class ClosingListener {
 public:
  ClosingListener();
  ~ClosingListener();
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string Address() const;
  size_t accepted() const;

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  size_t accepted_ = 0;
};

}  // namespace testsupport
