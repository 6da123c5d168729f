// The channel as a relay: the admission figures its serving side reads, the upload
// correction, the latency estimate and the parents' status.
#include <chrono>

#include "channel/channel.h"
#include "channel/peer_list_thread.h"
#include "settings/engine_tasks.h"
#include "settings/net_capacity.h"
#include "settings/system_usage.h"
#include "settings/text_codec.h"
#include "tree/candidate_selection.h"
#include "wex/file_log.h"
#include "wire/message_framing.h"

namespace qvl {
bool CQVLChannel::HasPeerContainers() { return parents_ != nullptr && relayLinks_.load() != nullptr; }

bool CQVLChannel::IsParent(const CQVLPeer& peer) {
  if (RelayLinks* links = relayLinks_.load()) return links->IsParent(peer);
  for (auto& stream : inStreams_) {
    CQVLInStream::ParentIdentity parent = stream->Parent();
    bool same_address = (!parent.ipv4.empty() && parent.ipv4 == peer.ipv4) ||
                        (!parent.ipv6.empty() && parent.ipv6 == peer.ipv6);
    if (same_address && parent.session_id == peer.peerId) return true;
  }
  return false;
}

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
    quality.result = stream->GetCurQuality(&quality.reference, &quality.current);
    quality.parent = stream->Parent().description;
    quality.index = stream->index();
    f.in_streams.push_back(std::move(quality));
  }
  return f;
}

bool CQVLChannel::IsBWAvailable() {
  RelayFigures figures = CollectRelayFigures();
  WEX_LOG_INFO("total streams=%d", figures.serving_streams);
  RelayVerdict verdict = JudgeRelayBandwidth(figures);
  if (!verdict.admit) WEX_LOG_WARN("%s", verdict.reason.c_str());
  return verdict.admit;
}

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

std::vector<std::unique_ptr<CQVLPeer>> CQVLChannel::RedirectAlternatives(int64_t sequence, uint32_t queue_seconds,
                                                                        const CQVLPeer& requester,
                                                                        int32_t max_count) {
  std::vector<std::unique_ptr<CQVLPeer>> peers;
  if (!candidates_) return peers;
  uint32_t result = candidates_->GetCandidateEx(-1, sequence, static_cast<int32_t>(queue_seconds), &requester, &peers,
                                                kModeAlternatives, nullptr, max_count,
                                                kRedirectDepthLimitOfAlternatives);
  if (result != 0) peers.clear();
  return peers;
}

InfoState CQVLChannel::ProbeState() {
  InfoState state;
  int64_t sequence = 0;
  if (mediaQueue_.GetFirstSeq(&sequence) == 0) state.first_seq = sequence;
  if (mediaQueue_.GetFinalSeq(&sequence) == 0) state.last_seq = sequence;
  state.depth = GetMinDepth();
  RelayLinks* links = relayLinks_.load();
  state.n_serving = links != nullptr ? links->ServingStreamCount() : 0;
  state.cpu = CQVLSysUsage::GetInstance().cpu_average();
  state.memory = CQVLSysUsage::GetInstance().memory_average();
  state.attr = viewerAttribute_.load();
  state.isp = CQVLNetCapacity::GetInstance().GetISPIndex();
  return state;
}

int32_t CQVLChannel::ProbePayloadParam() { return params_->Get(SysParam::QVL_INFO_PAYLOAD_LEN); }

std::vector<std::unique_ptr<CQVLMemberInfo>> CQVLChannel::MemberList() {
  std::vector<std::unique_ptr<CQVLMemberInfo>> members;
  if (candidates_) candidates_->GetMemberList(&members);
  return members;
}

std::string CQVLChannel::ServerEntryText() { return server_.ToString(); }

std::vector<ParentStatusRow> CQVLChannel::ParentStatusRows() {
  std::vector<ParentStatusRow> rows;
  for (auto& stream : inStreams_) {
    ParentStatusRow row;
    row.index = stream->index();
    row.parent = stream->Parent().description;
    row.has_quality = stream->GetCurQuality(&row.expected_kbps, &row.current_kbps) == 0;
    row.waiting = static_cast<int32_t>(std::min<size_t>(stream->waiting_count(), INT32_MAX));
    row.last_seq = stream->final_sequence();
    rows.push_back(std::move(row));
  }
  return rows;
}

bool CQVLChannel::ChildStatusRows(std::vector<ChildStatusRow>& out) {
  if (RelayLinks* links = relayLinks_.load()) return links->ChildStatusRows(out);
  CQVLPeerChilds* children = Children();
  return children != nullptr && children->StatusRows(out);
}

void CQVLChannel::FormatParentStatus(std::string& out, CQVLInStream& stream, double requested, double real) {
  qvl::FormatParentStatus(out, stream.index(), stream.Parent().description, requested, real,
                          static_cast<int32_t>(std::min<size_t>(stream.waiting_count(), INT32_MAX)),
                          stream.final_sequence());
}

bool CQVLChannel::IsItTooLate() {
  if (stopped() || !candidates_) return false;
  CandidateServerRecord server = candidates_->GetServerRecord();
  int64_t own_final = 0;
  if (mediaQueue_.GetFinalSeq(&own_final) != 0) own_final = 0;
  int64_t latency = -1;
  if (server.tick != 0) {
    uint64_t now = Now();
    uint64_t seconds = now > server.tick ? (now - server.tick) / 1000 : 0;
    latency = EstimateLatency(server.lastSeq, seconds, mediaQueue_.sequence_rate(), own_final);
  }
  WEX_LOG_INFO("estimated latency=%lld[sec](%lld(%lld),%lld)", static_cast<long long>(latency),
               static_cast<long long>(server.lastSeq), static_cast<long long>(server.tick),
               static_cast<long long>(own_final));
  const int32_t limit = params_->Get(SysParam::QVL_MAX_ALLOWABLE_LATENCY);
  if (latency >= limit) {
    WEX_LOG_WARN("too much latency=%lld(%d)", static_cast<long long>(latency), limit);
    return true;
  }
  return false;
}

}  // namespace qvl
