// vesk::CHTTPServer: the loopback HTTP server through which a local player watches a
// live stream. On the loopback server base (127.0.0.1 only, the loopback Host, the
// allow-list of page origins, bounded requests, the exchange log), it keeps one
// coordinator per stream key, answers playlist and segment requests, and purges idle
// coordinators on every sweep. The application shell owns it, creates it after the
// engine bridge and destroys it first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "coordinator/coordinator.h"
#include "server/request_path.h"
#include "wex/http/loopback_server.h"

namespace vesk {

inline constexpr uint16_t kDefaultAgentPort = 9092;

// Makes the coordinator of a stream the first time a player asks for its playlist
// (it need not set the location: the server calls SetLocation).
using CoordinatorFactory = std::function<std::shared_ptr<Coordinator>(const StreamPath& path)>;

struct HttpServerOptions {
  // 0: this and the two below come from user.json in the working folder
  // (ReadAgentServerSettings).
  uint16_t port = 0;
  // Origins of the pages that may read the answers, as "http://host:port".
  std::vector<std::string> allowed_origins;
  // /stop, /dump and /slow, for requests without an Origin.
  bool debug_routes = false;
  std::chrono::milliseconds sweep_interval{10000};
  std::ostream* exchange_log = nullptr;  // null: standard output
  bool log_exchanges = true;
};

// From the user settings file: "agent_port" (1..65535, else 9092), "allowed_origins"
// (an array of origin texts, at most 32; others are left out) and "debug_routes" (true,
// else off). Only a regular file of a few KiB is read.
HttpServerOptions ReadAgentServerSettings(const std::filesystem::path& user_json = "user.json");

class CHTTPServer {
 public:
  CHTTPServer(CoordinatorFactory factory, HttpServerOptions options = {});
  ~CHTTPServer();
  CHTTPServer(const CHTTPServer&) = delete;
  CHTTPServer& operator=(const CHTTPServer&) = delete;

  // Starts serving and the keep-alive thread unless they run.
  void Initialize();
  // Stops the HTTP server and the keep-alive thread and waits for them.
  void Release();

  // "agent_port" of `user_json` (unsigned, 1..65535), else 9092.
  static uint16_t GetAgentServicePort(const std::filesystem::path& user_json = "user.json");

  void AddCoordinator(const StreamPath& path);
  void PurgeCoordinators(bool all);
  void ResumeSystem();
  size_t coordinator_count() const;

  // The port the server binds (known after construction).
  uint16_t port() const { return port_; }
  // Whether the server listens (false before Initialize, after /stop or a failed bind).
  bool listening() const;

 private:
  void RegisterRoutes();
  void KeepAliveThread();
  std::shared_ptr<Coordinator> Find(const std::string& key) const;

  CoordinatorFactory factory_;
  HttpServerOptions options_;
  uint16_t port_ = 0;
  std::unique_ptr<wex::http::LoopbackServer> server_;
  bool server_started_ = false;

  std::thread keep_alive_thread_;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;

  mutable std::shared_mutex map_lock_;
  std::map<std::string, std::shared_ptr<Coordinator>> coordinators_;
};

}  // namespace vesk
