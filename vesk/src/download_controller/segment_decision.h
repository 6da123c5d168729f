// vesk::SegmentDecision: the download controller's choice for one segment, as a pure
// step machine. The controller's task feeds it what happened (a wait's outcome, the
// segment's source at that moment, whether a seek made the segment urgent, the computed
// timetable wait) and carries out what each step answers: a segment line, an origin
// request, the records, and what to find out next. No clock, no lock, no I/O here.
#pragma once

#include <cstdint>
#include <string>

#include "segment/segment_context.h"

namespace vesk {

struct DecisionAction {
  enum class Next : uint8_t {
    kWait,         // wait for the segment at most wait_ms, then OnWaited
    kTimetable,    // take the expected playback time and compute the wait, then OnTimetable
    kCheckUrgent,  // ProcessUrgentSegment (which requests an urgent segment), then OnUrgentChecked
    kDone,
  };
  std::string line;  // segment line to write first, without the "[DC][id][index] " prefix; "" for none
  bool request = false;                 // RequestSegmentDownload, with its retries
  bool record_server_download = false;  // record 8, after the request
  bool record_waiting_log = false;      // record 9, last
  Next next = Next::kDone;
  int64_t wait_ms = 0;  // for kWait; 0 or below tests once

  bool operator==(const DecisionAction&) const = default;
};

class SegmentDecision {
 public:
  SegmentDecision(bool server_download_only, SegmentSource source)
      : server_download_only_(server_download_only), source_(source) {}

  DecisionAction Begin(uint32_t prehave_waiting_timeout_ms);
  DecisionAction OnWaited(bool ok, SegmentSource source_now);
  DecisionAction OnTimetable(int64_t waiting_ms);
  DecisionAction OnUrgentChecked(bool urgent);

  // For the waiting record.
  int64_t waiting_ms() const { return waiting_ms_; }
  bool waiting_timed_out() const { return timed_out_; }

 private:
  enum class Phase : uint8_t { kStart, kPreWait, kPreUrgent, kTimetable, kWait, kUrgent, kDone };

  const bool server_download_only_;
  const SegmentSource source_;
  Phase phase_ = Phase::kStart;
  int64_t waiting_ms_ = 0;
  bool timed_out_ = false;
};

// The peers' time left before an origin request: the expected playback time less the
// non-initial waiting time-out less the start, in whole milliseconds (truncated toward
// zero; negative once that moment has passed), halved for a PreHaveDirect segment.
int64_t TimetableWaitMs(int64_t playback_ns, int64_t start_ns, uint32_t non_initial_timeout_ms,
                        SegmentSource source);

}  // namespace vesk
