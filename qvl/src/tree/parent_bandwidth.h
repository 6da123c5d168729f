// The bandwidth check of a parent link: from time to time the link compares the rate at
// which its sub-streams arrive with the rate at which they are produced, sets its next
// period and its receive time-out from the video queued, and, when the parent falls
// behind, tells some or all of its in-streams to move elsewhere. The decision is a pure
// function of the figures; the link gathers them and acts on the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "settings/socket_timeouts.h"

namespace qvl {

// Events the link gives an in-stream (the in-stream queues event + 1 for its monitor).
inline constexpr int kLowBandwidthEvent = 1;
inline constexpr int kZeroBandwidthEvent = 2;

// What the check keeps between two checks of one link.
struct BandwidthCheckState {
  int32_t monitorPeriod = 3;     // s; the period that has just elapsed on entry
  int32_t lowBandwidthTime = 0;  // s spent below a ratio of 0.9
  int32_t prevQueueSeconds = 0;  // the queue the previous check saw (newer variant)
  int32_t shrinkCount = 0;       // low checks in a row that saw the queue shrink (newer variant)
};

// One attached in-stream as the check sees it.
struct StreamFigures {
  int index = 0;
  uint32_t quality_result = 0;  // of the in-stream's quality figure: 0, not ready, or an error
  double media_kbps = 0;
  double arrival_kbps = 0;
  int64_t next_expected = 0;  // its last received sequence + n
};

struct BandwidthCheckInput {
  int64_t video_gap = 0;  // queued video, 100 ns
  bool too_late = false;
  uint32_t video_kbps = 0;
  uint32_t audio_kbps = 0;
  int32_t substreams = 1;
  bool old_strategy = false;  // QVL_OLD_BUF_STRATEGY
  bool relay_token = false;   // opMode bit 0
  std::vector<StreamFigures> attached;  // in index order
};

struct BandwidthNotice {
  int index;
  int event;
  bool operator==(const BandwidthNotice&) const = default;
};

struct BandwidthCheckResult {
  std::vector<BandwidthNotice> notices;
  int32_t sampling_seconds = 3;  // every attached in-stream's quality-sampling time
  int32_t receive_timeout_ms = kSocketTimeoutMs;
  int32_t queue_seconds = 0;
};

// One check: updates `state` and says what to do.
BandwidthCheckResult CheckParentBandwidth(BandwidthCheckState& state, const BandwidthCheckInput& input);

}  // namespace qvl
