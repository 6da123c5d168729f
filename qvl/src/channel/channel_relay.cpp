// The channel as a relay: the figures its admission judges, the upload correction and
// the latency estimate (relay_view.cpp is the serving side's view).
#include <chrono>

#include "channel/channel.h"
#include "channel/peer_list_thread.h"
#include "settings/engine_tasks.h"
#include "settings/net_capacity.h"
#include "settings/text_codec.h"
#include "tree/candidate_selection.h"
#include "wex/file_log.h"
#include "wire/message_framing.h"

namespace qvl {

// The links pointer is loaded once, so has_children and serving_streams speak of the same object.
// The other figures are read one after another and may be a moment apart.
RelayFigures CQVLChannel::CollectRelayFigures() {
  RelayFigures f;
  RelayLinks* links = relayLinks_.load();
  f.stopped = stopped();
  f.has_children = links != nullptr;
  f.network_mode = CQVLEngine::GetInstance().GetNetworkMode();
  f.serving_streams = links != nullptr ? links->ServingStreamCount() : 0;
  f.max_relay = settings_->GetMaxRelay();
  f.bw_factor = settings_->GetBwFactor();
  f.sub_streams = SubStreamCount();
  f.audio_kbps = AudioQuality();
  f.video_kbps = VideoQuality();
  f.up_kbps = CQVLNetCapacity::GetInstance().GetUpBandwidth();
  f.video_gap_100ns = mediaQueue_.GetQueueTimeGap(1);
  // Each in-stream guards its own samples.
  for (auto& stream : inStreams_) {
    InStreamQuality quality;
    // A stream whose reading fails is still added with its result code, so the judge of the
    // figures sees every in-stream.
    quality.result = stream->GetCurQuality(&quality.reference, &quality.current);
    quality.parent = stream->Parent().description;
    quality.index = stream->index();
    f.in_streams.push_back(std::move(quality));
  }
  return f;
}

// The need is worked out once, beforehand. The new bandwidth is derived inside the callback from
// the value AdjustUpBandwidth passes in, not from one read earlier that may have changed since.
void CQVLChannel::CorrectBandwidth(int32_t streams) {
  WEX_LOG_INFO("start");
  uint32_t need = PerStreamNeedKbps(VideoQuality(), AudioQuality(), settings_->GetBwFactor(), SubStreamCount());
  CQVLNetCapacity::GetInstance().AdjustUpBandwidth([&](uint32_t up) {
    WEX_LOG_INFO("stream=%d,curBW=%u,loadBW=%u", streams, up, need);
    return CorrectedUpBandwidth(up, need, streams);
  });
  StartSelfNotice(false);
  WEX_LOG_INFO("end");
}

// Answers false whenever it cannot judge: on a stopped channel or without a candidate list.
// Without a server record time the latency stays -1, which is below any limit of 0 or more.
bool CQVLChannel::IsItTooLate() {
  if (stopped() || !candidates_) return false;
  CandidateServerRecord server = candidates_->GetServerRecord();
  int64_t own_final = 0;
  if (mediaQueue_.GetFinalSeq(&own_final) != 0) own_final = 0;
  int64_t latency = -1;
  if (server.tick != 0) {
    uint64_t now = Now();
    // Ticks are milliseconds: a record of 10000 read at 14500 is 4 whole seconds old. The
    // comparison comes first because the unsigned difference would wrap if the record were newer
    // than now.
    uint64_t seconds = now > server.tick ? (now - server.tick) / 1000 : 0;
    latency = EstimateLatency(server.lastSeq, seconds, mediaQueue_.sequence_rate(), own_final);
  }
  WEX_LOG_INFO("estimated latency=%lld[sec](%lld(%lld),%lld)", static_cast<long long>(latency),
               static_cast<long long>(server.lastSeq), static_cast<long long>(server.tick),
               static_cast<long long>(own_final));
  const int32_t limit = params_->Get(SysParam::QVL_MAX_ALLOWABLE_LATENCY);
  // The limit itself is already too late: with a limit of 30, a latency of 30 answers true and 29
  // answers false.
  if (latency >= limit) {
    WEX_LOG_WARN("too much latency=%lld(%d)", static_cast<long long>(latency), limit);
    return true;
  }
  return false;
}

}  // namespace qvl
