/*
 * Walks one segment through its phases. An origin-only segment is requested at once, a Local one
 * first gets a short pre-wait, and the others go to the timetable wait. A wait that ends well
 * leads to the urgent check, and one that runs out leads to a request or, for a pre-waited segment
 * whose source has changed, to the timetable. Each method acts only in the phase that expects it;
 * otherwise it answers kDone with no request, which ends the caller's loop.
 */
#include "download_controller/segment_decision.h"

namespace vesk {
namespace {

DecisionAction Done(std::string line = {}) {
  DecisionAction action;
  action.line = std::move(line);
  return action;
}

DecisionAction Then(DecisionAction::Next next, int64_t wait_ms = 0, std::string line = {}) {
  DecisionAction action;
  action.line = std::move(line);
  action.next = next;
  action.wait_ms = wait_ms;
  return action;
}

}  // namespace

DecisionAction SegmentDecision::Begin(uint32_t prehave_waiting_timeout_ms) {
  if (phase_ != Phase::kStart) return Done();
  if (server_download_only_) {
    phase_ = Phase::kDone;
    DecisionAction action = Done("Server Download Only Index");
    action.request = true;
    return action;
  }
  if (source_ == SegmentSource::Local) {
    phase_ = Phase::kPreWait;
    return Then(DecisionAction::Next::kWait, prehave_waiting_timeout_ms, "Pre Waiting Time");
  }
  phase_ = Phase::kTimetable;
  return Then(DecisionAction::Next::kTimetable);
}

DecisionAction SegmentDecision::OnWaited(bool ok, SegmentSource source_now) {
  if (phase_ == Phase::kPreWait) {
    if (ok) {
      phase_ = Phase::kPreUrgent;
      // A good wait may mean an arrival or a seek, so the urgent set has to be asked before the
      // decision ends.
      return Then(DecisionAction::Next::kCheckUrgent);
    }
    // Still Local after the pre-wait: the origin is asked without a timetable wait. No waiting
    // record is due, as no wait was computed.
    if (source_now == SegmentSource::Local) {
      phase_ = Phase::kDone;
      DecisionAction action = Done();
      action.request = true;
      action.record_server_download = true;
      return action;
    }
    // A peer announced it meanwhile: wait for the peers as any other segment.
    phase_ = Phase::kTimetable;
    return Then(DecisionAction::Next::kTimetable);
  }
  if (phase_ == Phase::kWait) {
    if (ok) {
      phase_ = Phase::kUrgent;
      return Then(DecisionAction::Next::kCheckUrgent);
    }
    phase_ = Phase::kDone;
    timed_out_ = true;
    DecisionAction action = Done("Waiting Timeout");
    action.request = true;
    action.record_waiting_log = true;
    return action;
  }
  return Done();
}

DecisionAction SegmentDecision::OnTimetable(int64_t waiting_ms) {
  if (phase_ != Phase::kTimetable) return Done();
  phase_ = Phase::kWait;
  // Kept as computed, even when negative, for the waiting record; the wait itself then only tests
  // once.
  waiting_ms_ = waiting_ms;
  return Then(DecisionAction::Next::kWait, waiting_ms, "Waiting Time : " + std::to_string(waiting_ms));
}

DecisionAction SegmentDecision::OnUrgentChecked(bool urgent) {
  if (phase_ == Phase::kPreUrgent) {
    phase_ = Phase::kDone;
    // An urgent segment has already been requested and recorded by the caller's check, so nothing
    // is left to do for it here.
    return urgent ? Done() : Done("Pre Waiting Time - Completed");
  }
  if (phase_ == Phase::kUrgent) {
    phase_ = Phase::kDone;
    DecisionAction action = urgent ? Done() : Done("Waiting Stopped - Segment Completed");
    action.record_waiting_log = true;
    return action;
  }
  return Done();
}

// Playback at 10 s, start at 4 s and a time-out of 1000 ms leave 5000 ms, or 2500 ms for
// PreHaveDirect.
int64_t TimetableWaitMs(int64_t playback_ns, int64_t start_ns, uint32_t non_initial_timeout_ms,
                        SegmentSource source) {
  // Wide arithmetic: stored times may sit at the clock's end.
  const __int128 left_ns = static_cast<__int128>(playback_ns) -
                           static_cast<__int128>(non_initial_timeout_ms) * 1000000 - start_ns;
  __int128 waiting = left_ns / 1000000;
  if (source == SegmentSource::PreHaveDirect) waiting /= 2;
  if (waiting > INT64_MAX) return INT64_MAX;
  if (waiting < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(waiting);
}

}  // namespace vesk
