// An Internet Gateway Device imitation on 127.0.0.1 for the UPnP tests: the root
// device description, the WANIPConnection and WANCommonInterfaceConfig control
// actions over SOAP, and, only when asked (inside a test's own network namespace), the
// answer to SSDP searches. The router state lives in `router()`, where a test presets
// mappings, refuses ports and reads what the clients did.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "testing/igd/router.h"

namespace httplib {
class Server;
}

namespace testsupport {

class IgdImitation {
 public:
  explicit IgdImitation(igd::WanStatus status = {});
  ~IgdImitation();
  IgdImitation(const IgdImitation&) = delete;
  IgdImitation& operator=(const IgdImitation&) = delete;

  // Serves HTTP on 127.0.0.1:`port` (0: a free port). False when it cannot listen.
  bool Start(uint16_t port = 0);
  // Answers M-SEARCH requests that reach UDP port `ssdp_port` on the multicast group
  // 239.255.255.250 joined on 127.0.0.1. Only loopback senders are answered.
  bool StartSsdp(uint16_t ssdp_port = 1900);
  void Stop();

  uint16_t port() const { return port_; }
  std::string DescriptionUrl() const;
  igd::Router& router() { return router_; }
  // SSDP searches answered so far.
  int ssdp_answers() const { return ssdp_answers_.load(); }

 private:
  void ServeSsdp(int socket);

  igd::Router router_;
  std::string uuid_;
  std::unique_ptr<httplib::Server> server_;
  std::thread http_thread_;
  uint16_t port_ = 0;
  int ssdp_socket_ = -1;
  std::thread ssdp_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> ssdp_answers_{0};
};

}  // namespace testsupport
