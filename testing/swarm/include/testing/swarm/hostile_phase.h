// testsupport::swarm::HostilePhase: the short attack a system run makes on its own
// manager and streamer while the page plays, as a page outside the allow-list and a
// local program would: session creates with no page or a foreign one at both servers,
// while connections that never finish their request are held at both. It is small, so
// that the run's players are not slowed by it; the run counts what started meanwhile.
// Owned by the run's one thread; its own thread does the requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport::swarm {

struct HostileTargets {
  uint16_t manager_port = 0;
  uint16_t streamer_port = 0;
  std::string page_origin;   // the allowed page, whose look-alikes are tried too
  std::string create_query;  // "prgmid=...&ip=...": a program the page does not play
};

class HostilePhase {
 public:
  static constexpr int kCreates = 24;
  static constexpr size_t kSlowConnections = 20;  // at each server
  static constexpr std::chrono::seconds kHold{6};  // the slow connections, at least

  explicit HostilePhase(HostileTargets targets);
  ~HostilePhase();
  HostilePhase(const HostilePhase&) = delete;
  HostilePhase& operator=(const HostilePhase&) = delete;

  // Cuts the phase short and waits for its thread; its figures stay.
  void Stop();

  bool done() const { return done_.load(); }
  int creates() const { return creates_.load(); }
  int refused() const { return refused_.load(); }   // answered 403
  int accepted() const { return accepted_.load(); }  // answered 2xx
  size_t slow_connections() const { return slow_.load(); }

 private:
  void Run();

  HostileTargets targets_;
  std::atomic<int> creates_{0}, refused_{0}, accepted_{0};
  std::atomic<size_t> slow_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace testsupport::swarm
