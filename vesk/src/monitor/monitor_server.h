// vesk::MonitorServer: the engine's diagnosis pages over HTTP on the loopback server
// base (127.0.0.1 only, the loopback Host with our port, no foreign page, bounded
// requests): the channel list, each channel's snapshot (segments in memory, peers) and
// record of recent events, as HTML that reloads itself or as JSON, and the switch of a
// channel's collection. Owned by the engine's interface, which starts it when logging
// is on and stops it in its release sequence; the source must outlive it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "monitor/monitor_source.h"

namespace wex::http {
class LoopbackServer;
}

namespace vesk {

inline constexpr uint16_t kDefaultMonitoringPort = 9192;

// "monitoring_port" of the user settings file, or 9192 when the file is missing, is not
// JSON, or has no such key, or when the value is not a port number (1..65535).
uint16_t ReadMonitoringPort(const std::filesystem::path& user_json);

class MonitorServer {
 public:
  explicit MonitorServer(MonitorSource& source);
  MonitorServer(const MonitorServer&) = delete;
  MonitorServer& operator=(const MonitorServer&) = delete;
  ~MonitorServer();

  // Registers the routes, binds 127.0.0.1:`port` and serves on a thread of its own.
  // False (and nothing logged) when the port cannot be bound, or after a start or a stop.
  bool Start(uint16_t port);
  // Closes the listening socket and joins the thread; harmless when not started.
  void Stop();

  bool listening() const;
  uint16_t port() const;

 private:
  void RegisterRoutes();

  MonitorSource& source_;
  std::unique_ptr<wex::http::LoopbackServer> server_;
  std::mutex lock_;  // Start and Stop
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace vesk
