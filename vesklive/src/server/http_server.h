// vesk::CHTTPServer: the loopback HTTP server through which a local player watches a
// live stream. It listens on 127.0.0.1 only, answers only requests addressed to the
// loopback host, keeps one coordinator per stream key, answers playlist and segment
// requests and CORS preflights, and purges idle coordinators on every sweep. The
// application shell owns it, creates it after the engine bridge and destroys it first.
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

#include "coordinator/coordinator.h"
#include "server/request_path.h"

namespace httplib {
class Server;
}

namespace vesk {

inline constexpr uint16_t kDefaultAgentPort = 9092;

// Makes the coordinator of a stream the first time a player asks for its playlist
// (it need not set the location: the server calls SetLocation).
using CoordinatorFactory = std::function<std::shared_ptr<Coordinator>(const StreamPath& path)>;

struct HttpServerOptions {
  uint16_t port = 0;  // 0: "agent_port" of user.json in the working folder, else 9092
  std::chrono::milliseconds sweep_interval{10000};
  std::ostream* exchange_log = nullptr;  // null: standard output
  bool log_exchanges = true;
};

class CHTTPServer {
 public:
  CHTTPServer(CoordinatorFactory factory, HttpServerOptions options = {});
  ~CHTTPServer();
  CHTTPServer(const CHTTPServer&) = delete;
  CHTTPServer& operator=(const CHTTPServer&) = delete;

  // Starts the server thread and the keep-alive thread unless they run.
  void Initialize();
  // Stops the HTTP server and both threads and waits for them.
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
  void CreationThread();
  void KeepAliveThread();
  std::shared_ptr<Coordinator> Find(const std::string& key) const;

  CoordinatorFactory factory_;
  HttpServerOptions options_;
  uint16_t port_ = 0;

  std::thread server_thread_;
  std::atomic<bool> stop_server_{false};
  std::atomic<bool> server_done_{true};
  std::thread keep_alive_thread_;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;

  std::unique_ptr<httplib::Server> server_;
  std::mutex log_lock_;

  mutable std::shared_mutex map_lock_;
  std::map<std::string, std::shared_ptr<Coordinator>> coordinators_;
};

}  // namespace vesk
