/*
 * Turns the queued video and the rates of the attached in-streams into a parent link's next check
 * period, its receive time-out and its notices. MonitorCurBandwidth gathers the figures under
 * subStreamLock, CheckParentBandwidth derives a provisional period from the queue, Evaluate weighs
 * arrival against need and may shorten that period, and SteadyCheck adds up low time from one
 * check to the next. monitorPeriod has two roles: on entry it is the time that has just elapsed,
 * afterwards the wait being decided. The notices go out under the same lock, because they name
 * in-streams by index.
 */
#include "tree/parent_bandwidth.h"

#include <algorithm>
#include <cmath>

#include "channel/in_stream.h"
#include "result_codes.h"
#include "settings/engine_settings.h"
#include "settings/socket_timeouts.h"
#include "tree/peer_parent.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

// Takes the lowest attached indexes, since the input is in index order; a count above the number
// attached simply notifies them all.
void NotifyFirst(const BandwidthCheckInput& input, size_t count, std::vector<BandwidthNotice>& notices) {
  for (size_t i = 0; i < input.attached.size() && i < count; ++i) {
    notices.push_back({input.attached[i].index, kLowBandwidthEvent});
  }
}

// The in-stream furthest behind: the smallest next expected sequence, the lowest index
// among equals.
void NotifyFurthestBehind(const BandwidthCheckInput& input, std::vector<BandwidthNotice>& notices) {
  const StreamFigures* behind = nullptr;
  for (const StreamFigures& stream : input.attached) {
    if (behind == nullptr || stream.next_expected < behind->next_expected) behind = &stream;
  }
  if (behind == nullptr) return;
  WEX_LOG_INFO("selected stream=%d", behind->index);
  notices.push_back({behind->index, kLowBandwidthEvent});
}

// Integer share of the sub-streams, never below one: 16 with divisor 4 gives 4, while 3 with
// divisor 4 gives 1.
size_t Fraction(int32_t substreams, int32_t divisor) {
  return static_cast<size_t>(substreams >= divisor ? substreams / divisor : 1);
}

// The steady low-bandwidth rules once the ratio is known.
void SteadyCheck(BandwidthCheckState& state, const BandwidthCheckInput& input, double r, int32_t entry_period,
                 int32_t q, std::vector<BandwidthNotice>& notices) {
  // Here entry_period is the time that passed before this check, not the period now being set.
  // With checks 3 s apart and the ratio staying under 0.9, the tenth one reaches 30 s and
  // notifies; a longer period or a good ratio starts the count again.
  if (input.old_strategy) {
    if (r >= 0.9 || entry_period > 3) {
      state.lowBandwidthTime = 0;
      return;
    }
    state.lowBandwidthTime += entry_period;
    if (state.lowBandwidthTime >= 30) {
      WEX_LOG_INFO("steady state of low bandwidth(%d[sec])", state.lowBandwidthTime);
      NotifyFurthestBehind(input, notices);
      state.lowBandwidthTime = 0;
    }
    return;
  }
  if (r >= 0.9 || entry_period > 5) {
    state.lowBandwidthTime = 0;
    state.shrinkCount = 0;
    return;
  }
  // The newer variant needs 15 s, five checks at 3 s. Firing also clears shrinkCount, so the queue
  // rule below can then reach no more than 1 and a single check cannot notify twice.
  state.lowBandwidthTime += entry_period;
  if (state.lowBandwidthTime >= 15) {
    WEX_LOG_INFO("steady state of low bandwidth I(%d[sec])", state.lowBandwidthTime);
    NotifyFurthestBehind(input, notices);
    state.lowBandwidthTime = 0;
    state.shrinkCount = 0;
  }
  // prevQueueSeconds still holds the previous check's value, as it is replaced only after Evaluate
  // returns. Low checks that see 8, 7 and 6 s after an earlier 9 s fire on the third; an equal or
  // longer queue breaks the run.
  if (q < state.prevQueueSeconds) {
    if (++state.shrinkCount >= 3) {
      WEX_LOG_INFO("steady state of low bandwidth II");
      NotifyFurthestBehind(input, notices);
      state.lowBandwidthTime = 0;
      state.shrinkCount = 0;
    }
  } else {
    state.shrinkCount = 0;
  }
}

// The ratio of arrival to need over the attached in-streams, and the notices it calls for.
void Evaluate(BandwidthCheckState& state, const BandwidthCheckInput& input, int32_t entry_period, int32_t q,
              std::vector<BandwidthNotice>& notices) {
  double sa = 0;
  double sm = 0;
  int c = 0;
  for (const StreamFigures& stream : input.attached) {
    // A stream without a figure yet stays out of both sums and out of c, so the need below is
    // scaled to the measured streams alone.
    if (stream.quality_result == kResultNotReady) {
      WEX_LOG_INFO("error:not yet ready for new data");
      continue;
    }
    if (stream.quality_result != kResultOk) {
      WEX_LOG_ERROR("error[0x%08X]:N/A quality data(idx=%d)", stream.quality_result, stream.index);
      notices.push_back({stream.index, kZeroBandwidthEvent});
      continue;
    }
    if (stream.arrival_kbps == 0) {
      WEX_LOG_INFO("no data detected(%f/%f)", stream.arrival_kbps, stream.media_kbps);
      notices.push_back({stream.index, kZeroBandwidthEvent});
    }
    sa += stream.arrival_kbps;
    sm += stream.media_kbps;
    ++c;
  }
  // Any zero-bandwidth notice settles the check here, before the ratio is formed and with the
  // low-bandwidth counters unchanged.
  if (!notices.empty() || c == 0) return;
  const double factor = input.old_strategy ? 1.5 : 2.0;
  const int32_t n = std::max(1, input.substreams);
  // The measured streams' share of the channel rate, with headroom. For 800 + 100 kbps, two of
  // four sub-streams measured and factor 2.0, need is 900; with 1.5 it is 675. The smaller of this
  // and the summed media rate is then what arrival is held against.
  const double need = (static_cast<double>(input.video_kbps) + input.audio_kbps) * factor * c / n;
  const double e = std::min(sm, need);
  WEX_LOG_INFO("current network quality(%f/%f,%d)", sa, e, c);
  if (sa <= 0 || e <= 0) {
    if (sa == 0) {
      WEX_LOG_INFO("no data detected(%f/%f)", sa, e);
      NotifyFirst(input, input.attached.size(), notices);
    }
    return;
  }
  if (sa >= e) {
    WEX_LOG_INFO("sampling time not changed=%d[sec]", state.monitorPeriod);
    return;
  }
  const double r = sa / e;
  // monitorPeriod is still the provisional value, the queued seconds capped at 3 when too late. An
  // arrival of 500 against 900 gives 0.56: with under 7 s queued, half the sub-streams are
  // notified at once, and with more the queue buys time and the next check merely comes sooner.
  if (r < 0.6) {
    if (state.monitorPeriod < 7) {
      WEX_LOG_INFO("network bottle neck detected(%f/%f)", sa, e);
      if (input.substreams > 0) NotifyFirst(input, Fraction(input.substreams, 2), notices);
      state.lowBandwidthTime = 0;
      if (!input.old_strategy) state.shrinkCount = 0;
      return;
    }
    state.monitorPeriod = std::max(1, state.monitorPeriod - 1);
    WEX_LOG_INFO("sampling time decreased=%d[sec]*******", state.monitorPeriod);
  } else if (r < 0.8) {
    // In the middle band the old strategy just shortens the period. The newer one notifies a
    // quarter of the sub-streams when under 5 s are queued and the queue has shrunk since the last
    // check.
    if (input.old_strategy || state.monitorPeriod >= 5) {
      state.monitorPeriod = std::max(1, state.monitorPeriod - 1);
      WEX_LOG_INFO("sampling time decreased=%d[sec]", state.monitorPeriod);
    } else if (q < state.prevQueueSeconds) {
      WEX_LOG_INFO("slight network bottle neck detected(%f/%f)", sa, e);
      NotifyFirst(input, Fraction(input.substreams, 4), notices);
      state.lowBandwidthTime = 0;
      state.shrinkCount = 0;
      return;
    }
  } else {
    WEX_LOG_INFO("sampling time not changed=%d[sec]", state.monitorPeriod);
  }
  SteadyCheck(state, input, r, entry_period, q, notices);
}

}  // namespace

BandwidthCheckResult CheckParentBandwidth(BandwidthCheckState& state, const BandwidthCheckInput& input) {
  BandwidthCheckResult result;
  // Saved before the queue overwrites monitorPeriod, because SteadyCheck must add the time that
  // really elapsed.
  const int32_t entry_period = state.monitorPeriod;
  // From 100 ns units to milliseconds: a gap of 45,000,000 is 4,500 ms, which rounds to 5 s below.
  const int64_t queued_ms = input.video_gap / 10'000;
  // Whole seconds, halves up, negative ones included.
  const auto q = static_cast<int32_t>(std::floor(static_cast<double>(queued_ms) / 1000.0 + 0.5));
  result.queue_seconds = q;
  state.monitorPeriod = std::max(1, q);
  WEX_LOG_INFO("current queue time=%d[sec]", state.monitorPeriod);
  if (input.too_late) state.monitorPeriod = std::min(state.monitorPeriod, 3);

  if (input.attached.empty()) {
    WEX_LOG_INFO("maybe dead peer");
  } else {
    Evaluate(state, input, entry_period, q, result.notices);
  }

  // The next check comes about 3 s before the queue would run out, within 1 to 10 s: 8 s queued
  // gives 5, 3 s gives 1 and 20 s gives 10, before any shortening by Evaluate.
  state.monitorPeriod = std::clamp(state.monitorPeriod - 3, 1, 10);
  result.sampling_seconds = std::max(3, state.monitorPeriod);
  WEX_LOG_INFO("sampling time=%d[sec]", state.monitorPeriod);
  const int32_t period_ms = state.monitorPeriod * 1000;
  if (input.old_strategy) {
    result.receive_timeout_ms = std::clamp(period_ms, 1000, kLongSocketTimeoutMs);
  } else {
    // Must follow Evaluate, which compares q with the older value.
    state.prevQueueSeconds = q;
    result.receive_timeout_ms = std::min(std::max(period_ms, input.relay_token ? kSocketTimeoutMs : 250), kLongSocketTimeoutMs);
  }
  return result;
}

// Returns true when at least one notice was issued. The link's own monitorPeriod is authoritative:
// it is loaded into the state before the check and stored back after it.
bool CQVLPeerParent::MonitorCurBandwidth() {
  BandwidthCheckInput input;
  input.video_gap = channel_->VideoQueueGap();
  input.too_late = channel_->IsItTooLate();
  input.video_kbps = channel_->VideoQuality();
  input.audio_kbps = channel_->AudioQuality();
  input.substreams = substreams_;
  input.old_strategy = channel_->Params().Get(SysParam::QVL_OLD_BUF_STRATEGY) != 0;
  input.relay_token = (channel_->OpMode() & kOpModeRelay) != 0;
  BandwidthCheckResult result;
  subStreamLock.Lock();  // the evaluation of two checks of one link never interleaves
  {
    for (CQVLInStream* in_stream : subStreams) {
      if (in_stream == nullptr) continue;
      StreamFigures figures;
      figures.index = in_stream->index();
      figures.quality_result = in_stream->GetCurQuality(&figures.media_kbps, &figures.arrival_kbps);
      // The same amount is added for all streams, so the search for the one furthest behind
      // effectively ranks them by final_sequence.
      figures.next_expected = in_stream->final_sequence() + substreams_;
      input.attached.push_back(figures);
    }
    bandwidthCheck_.monitorPeriod = monitorPeriod.load();
    result = CheckParentBandwidth(bandwidthCheck_, input);
    monitorPeriod = bandwidthCheck_.monitorPeriod;
    for (const BandwidthNotice& notice : result.notices) {
      // The index serves as a position in subStreams, so an in-stream's index() must match its
      // slot.
      CQVLInStream* in_stream = subStreams[static_cast<size_t>(notice.index)];
      if (in_stream != nullptr) in_stream->NotifyFromPeer(this, notice.event);
    }
    for (CQVLInStream* in_stream : subStreams) {
      if (in_stream != nullptr) in_stream->SetQualitySamplingTime(result.sampling_seconds);
    }
  }
  subStreamLock.Unlock();
  recvTimeoutMs_ = result.receive_timeout_ms;
  return !result.notices.empty();
}

}  // namespace qvl
