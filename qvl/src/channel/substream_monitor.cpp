/*
 * Runs a thread that takes codes from an in-stream's queue and moves the sub-stream to another
 * parent. PlanRestore decides whether and how to restore, RestoreStream does it, and
 * FollowUpRestore decides what to drop or post again; Handle ties the three together. The two
 * deciding functions touch nothing but the MonitorState passed to them, which lives on the
 * thread's stack in Run. A failed restoration is retried by posting its code back into the queue,
 * not by looping, so other codes, the stop code included, get their turn.
 */
#include "channel/substream_monitor.h"

#include <algorithm>
#include <chrono>

#include "result_codes.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

const char* CodeText(int code) {
  switch (code) {
    case kNotifyRestore: return "need to restore stream";
    case kNotifyLowBandwidth: return "low bandwidth";
    case kNotifyZeroBandwidth: return "zero bandwidth";
    case kNotifyNoData: return "no data";
    case kNotifyServerConnected: return "server connected";
    case kNotifyDistributePeer: return "distribute peer";
    case kNotifySequenceJump: return "sequence jump";
    default: return "unknown";
  }
}

}  // namespace

RestorePlan PlanRestore(int code, bool old_strategy, uint64_t elapsed_ms, MonitorState& state) {
  RestorePlan plan;
  if (code < kNotifyRestore || code > kNotifySequenceJump) return plan;
  // These codes are dropped when they come too soon. At 2999 ms a server-connected code does
  // nothing, at 3000 ms it restores. Low bandwidth is held back only under the old strategy, and
  // the remaining codes are never held back.
  const bool guarded = code == kNotifyServerConnected || code == kNotifyDistributePeer ||
                       (old_strategy && code == kNotifyLowBandwidth);
  if (guarded && elapsed_ms < kRestoreGuardMs) {
    plan.guarded = true;
    return plan;
  }
  plan.restore = true;
  plan.mode = code - 1;
  if (code == kNotifyRestore) {
    // Counted before the comparison: the first two attempts avoid the recent parents only, the
    // third and later ones also avoid the peers tried last. This lasts until a restoration of this
    // code succeeds.
    if (++state.restoreCount > 2) state.excludeLast = true;
    plan.exclude_last = state.excludeLast;
  }
  return plan;
}

RestoreFollowUp FollowUpRestore(int code, bool old_strategy, bool succeeded, MonitorState& state) {
  RestoreFollowUp next;
  if (code == kNotifyRestore) {
    if (succeeded) {
      state.restoreCount = 0;
      state.excludeLast = false;
      if (!old_strategy) next.remove = {kNotifyRestore};
    } else {
      // This code is posted again after each failure, with no limit on the attempts.
      next.repost = kNotifyRestore;
      next.sleep_ms = old_strategy ? 500 : 50;
    }
    return next;
  }
  // The range test relies on the low, zero and no-data codes being consecutive.
  const bool retried = !old_strategy && code >= kNotifyLowBandwidth && code <= kNotifyNoData;
  if (succeeded) {
    // The sub-stream has just moved, so a waiting restore request is already met. The failure
    // count is left alone here.
    next.remove = {kNotifyRestore};
    if (retried) next.remove.push_back(code);
  } else if (retried) {
    next.repost = code;
    next.sleep_ms = 50;
    next.unless_restore_pending = true;
  }
  return next;
}

// The first comparison protects the unsigned subtraction: with now at 5 and the last unit at 8 the
// difference would wrap to a huge value. A gap of exactly 10000 ms is not yet due.
bool NoDataDue(uint64_t now_ms, uint64_t last_add_ms) { return now_ms > last_add_ms && now_ms - last_add_ms > kNoDataMs; }

SubStreamMonitor::SubStreamMonitor(CQVLInStream* in_stream, SubStreamRestoreChannel* channel, wex::SteadyClock clock)
    : inStream_(in_stream), channel_(channel), clock_(std::move(clock)) {}

SubStreamMonitor::~SubStreamMonitor() { StopAndJoin(); }

uint32_t SubStreamMonitor::Start() {
  WEX_LOG_INFO("start");
  if (inStream_ == nullptr || channel_ == nullptr) return kResultInvalidArgument;
  // A second start while the thread exists is accepted and changes nothing.
  if (thread_.joinable()) return kResultOk;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    WEX_LOG_ERROR("error[%u]:create monitoring thread", static_cast<unsigned>(error.code().value()));
    return kResultThreadFailed;
  }
  WEX_LOG_INFO("end[0x%08X]", kResultOk);
  return kResultOk;
}

void SubStreamMonitor::StopAndJoin() {
  // Makes a repeated stop harmless, such as an explicit call followed by the destructor. The
  // in-stream must still exist here, and the call must not come from the monitor's own thread,
  // which cannot join itself.
  if (!thread_.joinable()) return;
  inStream_->Stop();
  thread_.join();
}

uint32_t SubStreamMonitor::RestoreStream(int mode, bool exclude_last) {
  WEX_LOG_INFO("start");
  inStream_->PrunePrevParents();
  std::vector<std::unique_ptr<CQVLPeer>> excluded = inStream_->ExcludedPeers(exclude_last);
  std::vector<const CQVLPeer*> list;
  // Borrowed pointers; the excluded list must stay alive until RestoreChannel returns.
  for (const auto& peer : excluded) list.push_back(peer.get());
  uint32_t result = channel_->RestoreChannel(inStream_, mode, list);
  if (result == kResultOk) inStream_->ClearSampling();
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

void SubStreamMonitor::Repost(int code, int sleep_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  inStream_->NotifyFromPeer(nullptr, code - 1);
}

bool SubStreamMonitor::Handle(int code, MonitorState& state) {
  if (code == kNotifyStop) {
    WEX_LOG_INFO("stop:i got it");
    return false;
  }
  // Further copies of the same code are dropped before the work starts, so a burst of equal codes
  // leads to one restoration.
  inStream_->RemoveNotifications(code);
  WEX_LOG_INFO("%s", CodeText(code));
  const bool old_strategy = channel_->Params().Get(SysParam::QVL_OLD_BUF_STRATEGY) != 0;
  const uint64_t now = Now();
  // The guard counts from the later of the two moments: ready at 1000, restored at 4000 and now
  // 5000 gives 1000 ms, which is too soon for a guarded code.
  const uint64_t ready = std::max(inStream_->ready_since_tick(), restoredTick_.load());
  const uint64_t elapsed = now > ready ? now - ready : 0;
  RestorePlan plan = PlanRestore(code, old_strategy, elapsed, state);
  if (plan.guarded) WEX_LOG_INFO("too frequent restoration[%llu]", static_cast<unsigned long long>(elapsed));
  if (!plan.restore) return true;
  const uint32_t result = RestoreStream(plan.mode, plan.exclude_last);
  result_ = result;
  if (result == kResultOk) restoredTick_ = Now();
  RestoreFollowUp next = FollowUpRestore(code, old_strategy, result == kResultOk, state);
  for (int removed : next.remove) inStream_->RemoveNotifications(removed);
  if (next.repost >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(next.sleep_ms));
    // Checked after the sleep, so a restore request that arrived during it also suppresses the
    // repost.
    if (!next.unless_restore_pending || !inStream_->HasRestorePending()) inStream_->NotifyFromPeer(nullptr, next.repost - 1);
  }
  return true;
}

void SubStreamMonitor::Run() {
  WEX_LOG_INFO("start");
  MonitorState state;
  bool stopping = false;
  while (!stopping) {
    // A result of 0 means codes may be waiting and 2 is a failure that ends the thread; anything
    // else goes straight to the no-data check.
    const int wait = inStream_->notification_event().Wait(kMonitorPeriodMs);
    if (wait == 2) {
      WEX_LOG_ERROR("error[%u]:wait for object", 0u);
      result_ = kResultInvalidLength;
      break;
    }
    if (wait == 0) {
      int code = 0;
      while (!stopping && inStream_->TakeNotification(&code)) stopping = !Handle(code, state);
    }
    const uint64_t now = Now();
    const uint64_t last_add = inStream_->last_add_tick();
    if (NoDataDue(now, last_add)) {
      WEX_LOG_INFO("no data added during %llu[msec]", static_cast<unsigned long long>(now - last_add));
      // A waiting restore request will already look for a new parent, so no second reason is
      // posted.
      if (!inStream_->HasRestorePending()) Repost(kNotifyNoData, 50);
    }
  }
  inStream_->notification_event().Reset();
  WEX_LOG_INFO("end[0x%08X]", result_.load());
}

}  // namespace qvl
