// The accept side the QVL imitations share: a loopback listener whose connections each run
// on a thread of their own, at most a bound at once; finished ones are joined and their
// sockets closed as the next ones arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport::qvl {

class ConnectionThreads {
 public:
  struct Connection {
    int fd = -1;
    std::string peer;  // "address:port" of the other side
    std::chrono::steady_clock::time_point accepted;
  };
  using Serve = std::function<void(Connection&)>;

  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { Stop(); }

  // Takes `listener` (closed by Stop) and runs `serve` for each connection; one over
  // `max_connections` is closed at once and reported to `refused`.
  void Start(int listener, size_t max_connections, Serve serve, std::function<void()> refused = {});
  // Ends the accept loop, wakes every connection's reads and writes and joins them all.
  void Stop();
  // Shuts every open connection down (its thread sees the close), the listener kept.
  void ShutdownAll();

 private:
  struct Running {
    Connection connection;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  void AcceptLoop();
  void Reap(bool all);

  int listener_ = -1;
  size_t max_connections_ = 0;
  Serve serve_;
  std::function<void()> refused_;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Running>> running_;
};

}  // namespace testsupport::qvl
