// What the scheduler takes from outside its own state: the monotonic clock behind every
// time-out and delay, and the engine identity and server clock that its messages carry.
// The channel's scheduler uses the engine's own (FromEngine); tests hand in fixed values
// so that each decision can be checked against a table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "peer/log_allowance.h"
#include "wex/steady_clock.h"

namespace vesk {

// Monotonic time in nanoseconds.
using wex::SteadyClock;
using wex::SteadyNowNs;

struct SchedulerEnvironment {
  SteadyClock steady_ns;
  std::function<int64_t()> server_now_us;     // server-synchronised time, µs since 1970
  std::function<uint16_t()> library_version;  // 16-bit version carried in handshakes
  std::function<std::string()> client_id;     // this engine's id towards its peers
  // Whether the origin's bytes proved the peer's pieces (empty: nobody is): pieces are
  // asked of proven peers first.
  std::function<bool(const std::string&)> proven_peer;
  // The longest the loop waits after a pass that passed a peer over: the next pass gives
  // the peer its turn back. Other waits end when a producer wakes the loop or a job
  // turns ready.
  std::chrono::milliseconds pending_wait{10};
  // Bounds the lines about peers' sessions, shared with the channel; none: every line.
  std::shared_ptr<SessionLines> session_lines;

  // The engine's configuration holder and clocks.
  static SchedulerEnvironment FromEngine();
};

}  // namespace vesk
