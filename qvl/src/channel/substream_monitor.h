// The monitor of one incoming sub-stream: the only place a sub-stream moves to another
// parent. Other threads post codes (InStreamNotification) into the in-stream's queue:
// the gathering thread on a large gap, the parent links on a failed connection or low or
// zero bandwidth, a server parent's "server connected"; the monitor posts "no data"
// itself after ten seconds without a unit. For each code it asks the channel for a new
// parent, avoiding the parents of the last 30 seconds (and, after repeated failures, the
// peers tried last), and retries or drops a failed restoration by the buffer strategy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "channel/in_stream.h"
#include "settings/system_parameters.h"
#include "tree/peer.h"
#include "tree/peer_parents.h"
#include "wex/steady_clock.h"

namespace qvl {

inline constexpr uint64_t kNoDataMs = 10000;
inline constexpr uint64_t kRestoreGuardMs = 3000;
inline constexpr uint32_t kMonitorPeriodMs = 5000;

// What the monitor needs of its channel.
class SubStreamRestoreChannel {
 public:
  virtual ~SubStreamRestoreChannel() = default;
  virtual const CQVLSysParam& Params() = 0;
  // A new parent for the in-stream's sub-stream, chosen by `mode` (the code less one)
  // and avoiding `excluded`: 0 when one took it over.
  virtual uint32_t RestoreChannel(CQVLInStream* in_stream, int mode, const std::vector<const CQVLPeer*>& excluded) = 0;
};

// The monitor's own state between codes.
struct MonitorState {
  int restoreCount = 0;      // restorations of code 1 since the last success
  bool excludeLast = false;  // the peers tried last are avoided too
};

// What handling one code does before restoring.
struct RestorePlan {
  bool restore = false;  // false: nothing (a stop, an unknown code, or the frequency guard)
  bool guarded = false;  // "too frequent restoration"
  int mode = 0;
  bool exclude_last = false;
};
RestorePlan PlanRestore(int code, bool old_strategy, uint64_t elapsed_ms, MonitorState& state);

// And after: the codes to take out of the queue, and the code to post again.
struct RestoreFollowUp {
  std::vector<int> remove;
  int repost = -1;         // -1: none
  int sleep_ms = 0;        // before posting
  bool unless_restore_pending = false;  // not when a code 1 waits
};
RestoreFollowUp FollowUpRestore(int code, bool old_strategy, bool succeeded, MonitorState& state);

bool NoDataDue(uint64_t now_ms, uint64_t last_add_ms);

class SubStreamMonitor {
 public:
  SubStreamMonitor(CQVLInStream* in_stream, SubStreamRestoreChannel* channel, wex::SteadyClock clock = wex::SteadyNowNs);
  // Posts the stop code and joins.
  ~SubStreamMonitor();
  SubStreamMonitor(const SubStreamMonitor&) = delete;
  SubStreamMonitor& operator=(const SubStreamMonitor&) = delete;

  uint32_t Start();
  // Posts the stop code (codes posted before it are handled first) and waits.
  void StopAndJoin();
  // A new parent for the sub-stream, avoiding the recent parents (and the last tried).
  uint32_t RestoreStream(int mode, bool exclude_last);
  uint32_t result() const { return result_.load(); }

 private:
  uint64_t Now() const { return static_cast<uint64_t>(clock_() / 1'000'000); }
  void Run();
  // False once the stop code was taken.
  bool Handle(int code, MonitorState& state);
  void Repost(int code, int sleep_ms);

  CQVLInStream* const inStream_;
  SubStreamRestoreChannel* const channel_;
  const wex::SteadyClock clock_;
  std::atomic<uint32_t> result_{0};
  std::atomic<uint64_t> restoredTick_{0};  // the last successful restoration
  std::thread thread_;
};

}  // namespace qvl
