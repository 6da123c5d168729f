// The state of the imitated home router: its port mappings, the ports it refuses, its
// WAN status, and the control actions it received. Answers one SOAP call at a time;
// safe to use from the HTTP server's threads and the test's thread together.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/igd/soap.h"

namespace testsupport::igd {

struct Mapping {
  std::string remote_host;
  uint16_t external_port = 0;
  std::string protocol = "TCP";
  uint16_t internal_port = 0;
  std::string internal_client;
  bool enabled = true;
  std::string description;
  uint32_t lease_seconds = 0;
};

// One control action as the router received it, with the UPnP error it answered (0: success).
struct ReceivedAction {
  std::string action;
  std::map<std::string, std::string> args;
  int error_code = 0;
};

struct SoapAnswer {
  int http_status = 200;
  std::string body;
};

struct WanStatus {
  std::string external_ip = "203.0.113.7";  // a documentation address: nothing is ever sent to it
  std::string connection_type = "IP_Routed";
  std::string connection_status = "Connected";
  uint32_t uptime_seconds = 3600;
  uint32_t downstream_bps = 100000000;
  uint32_t upstream_bps = 20000000;
};

class Router {
 public:
  explicit Router(WanStatus status = {});

  SoapAnswer Handle(const SoapCall& call);

  // A mapping the router holds before any client comes.
  void Preset(const Mapping& mapping);
  // AddPortMapping for this external port fails with 718 (ConflictInMappingEntry).
  void RefusePort(uint16_t external_port);
  // Only these external ports can be mapped; others fail with 718.
  void AcceptOnly(std::set<uint16_t> external_ports);

  std::vector<Mapping> Mappings() const;
  std::optional<Mapping> Find(uint16_t external_port, const std::string& protocol) const;
  std::vector<ReceivedAction> Actions() const;
  size_t CountActions(const std::string& action) const;
  // Called after every action (the imitation program prints them).
  void SetObserver(std::function<void(const ReceivedAction&)> observer);

 private:
  SoapAnswer HandleLocked(const SoapCall& call, int& error_code);
  bool Refuses(uint16_t external_port) const;

  mutable std::mutex mutex_;
  WanStatus status_;
  std::vector<Mapping> mappings_;  // in the order they were added
  std::set<uint16_t> refused_;
  std::optional<std::set<uint16_t>> accept_only_;
  std::vector<ReceivedAction> actions_;
  std::function<void(const ReceivedAction&)> observer_;
};

}  // namespace testsupport::igd
