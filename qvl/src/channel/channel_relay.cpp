// The channel as a relay: the admission figures its serving side reads, the upload
// correction, the self notice to the channel server, the periodic self report to
// neighbours, the latency estimate and the parents' status.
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
namespace {

// Self notices overlap only when forced (the start-up forces one); more than this many
// at once are not started.
constexpr size_t kMaxSelfNotices = 4;
// A notice that was not delivered: the channel stopped before sending, or the server alerted.
constexpr uint32_t kNoticeNotDelivered = 0xE0000007;

int StoppedTest(void* context) { return static_cast<CQVLChannel*>(context)->stopped() ? 1 : 0; }

}  // namespace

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
  RelayLinks* links = relayLinks_.load();
  return links != nullptr && links->ChildStatusRows(out);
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

// ---- The self notice ----

bool CQVLChannel::StartSelfNotice(bool force) {
  if (settings_->HasOpMode(kOpModeRelay) || !full_ || stopped()) return false;
  if (caster_ == nullptr && subChannelLock_) {
    // A multi-source broadcast notifies through its first sub-channel, held under the lock
    // so that a stop cannot free it meanwhile.
    MutexHold hold(*subChannelLock_);
    if (!subChannels_.empty()) return subChannels_.front()->StartSelfNotice(force);
  }
  const uint64_t now = Now();
  const uint64_t period = static_cast<uint64_t>(std::max(0, params_->Get(SysParam::QVL_SELF_NOTIFY_PERIOD_MIN)));
  if (!force && selfNoticeTaken_.load() && now - lastSelfNoticeTick_.load() < period) {
    WEX_LOG_INFO("too much frequent self-notifying(%llu)",
                 static_cast<unsigned long long>(now - lastSelfNoticeTick_.load()));
    return false;
  }
  lastSelfNoticeTick_.store(now);
  selfNoticeTaken_.store(true);
  if (CQVLEngine::GetInstance().GetNetworkMode() == -1) {
    WEX_LOG_ERROR("error:disconnected");
    Error(kResultDisconnected);
    return false;
  }
  std::lock_guard hold(relayThreadsLock_);
  if (relayThreadsJoined_) return false;
  std::erase_if(selfNoticeThreads_, [](SelfNoticeThread& notice) {
    if (!notice.done->load()) return false;
    notice.thread.join();
    return true;
  });
  if (selfNoticeThreads_.size() >= kMaxSelfNotices) {
    WEX_LOG_WARN("error:%d self notices still running", static_cast<int>(selfNoticeThreads_.size()));
    return false;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  selfNoticeThreads_.push_back({std::thread([this, done] {
                                  SelfNoticeRun();
                                  done->store(true);
                                }),
                                done});
  return true;
}

void CQVLChannel::SelfNoticeRun() {
  if (stopped()) return;
  WEX_LOG_INFO("start:sid=%lld", static_cast<long long>(sessionId_.load()));
  uint32_t result = 0;
  const CQVLPeer& server = server_;
  if (!server.ipv4.empty()) {
    result = PeerNotifyToServer(server.ipv4, server.port, 2);
    if (result != 0 && !stopped()) result = PeerNotifyToServer(server.ipv4, server.port, 1);
  }
  if (CQVLNetCapacity::GetInstance().IsIPV6Enabled() && !server.ipv6.empty() && !stopped()) {
    result = PeerNotifyToServer(server.ipv6, server.port, 2);
    if (result != 0 && !stopped()) result = PeerNotifyToServer(server.ipv6, server.port, 1);
  }
  WEX_LOG_INFO("end[0x%08X]", result);
}

uint32_t CQVLChannel::PeerNotifyToServer(const std::u16string& address, uint16_t port, int timeout_mode) {
  RelayLinks* links = relayLinks_.load();
  if (links == nullptr) return kResultAlreadyStopped;
  std::vector<uint8_t> notice;
  uint32_t result = links->BuildPeerNotice(notice);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_PEER_NOTIFY", result);
    return result;
  }
  CWexSocket timeouts;
  SetSocketTimeouts(timeouts, timeout_mode);
  CQVLPeer target;
  target.ipv4 = address.find(u':') == std::u16string::npos ? address : std::u16string();
  target.ipv6 = target.ipv4.empty() ? address : std::u16string();
  target.port = port;
  ServerConnection connection(target,
                              {timeouts.m_connectTimeout, timeouts.m_sendTimeout, timeouts.m_recvTimeout},
                              StoppedTest, this);
  if ((result = connection.Connect()) != 0) return result;
  if (stopped()) {
    WEX_LOG_INFO("already stopped");
    return kNoticeNotDelivered;
  }
  if ((result = connection.Send(notice, "QVL_PEER_NOTIFY")) != 0) return result;
  QVL_MSG_HEADER header;
  if ((result = connection.ReceiveHeader(header)) != 0) return result;
  if ((result = CheckMsg(GetChID(), &header)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:invalid msg", result);
    return result;
  }
  if (header.code == QvlMsg::ALERT) {
    WEX_LOG_WARN("error:alert=>ignored");
    return kNoticeNotDelivered;
  }
  if (header.code != QvlMsg::QVL_PEER_INFO) {
    WEX_LOG_WARN("error:unexpected msg(0x%X)", header.code);
    return 0;
  }
  std::vector<uint8_t> body;
  if ((result = connection.ReceiveBody(header.length, body)) != 0) return result;
  connection.Close();
  if ((result = links->TakePeerInfo(body)) != 0) WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", result, header.code);
  return result;
}

// ---- The self report ----

uint32_t CQVLChannel::StartSelfUpdateThread() {
  std::lock_guard hold(relayThreadsLock_);
  if (relayThreadsJoined_ || !full_) return kResultAlreadyStopped;
  if (selfUpdateThread_.joinable()) return 0;
  selfUpdateThread_ = std::thread([this] { SelfUpdateRun(); });
  return 0;
}

void CQVLChannel::SelfUpdateRun() {
  WEX_LOG_INFO("start");
  const uint32_t period_ms = SelfUpdatePeriod() * 1000;
  for (;;) {
    int waited = stopEvent_->Wait(period_ms);
    if (waited == 0 || stopped()) {
      WEX_LOG_INFO("stop:i got it");
      break;
    }
    if (waited != 1) {
      WEX_LOG_ERROR("error:wait for object");
      break;
    }
    SelfUpdate();
  }
  WEX_LOG_INFO("end");
}

void CQVLChannel::SelfUpdate() {
  WEX_LOG_INFO("start");
  RelayLinks* links = relayLinks_.load();
  if (stopped() || !memberInfo_ || links == nullptr) return;
  CQVLMemberInfo::SelfSource source;
  source.ipv4 = self_.ipv4;
  source.ipv6 = self_.ipv6;
  source.session_id = static_cast<uint64_t>(sessionId_.load());
  source.port = ownPort_.load();
  source.attribute = viewerAttribute_.load();
  source.upload_bandwidth = CQVLNetCapacity::GetInstance().GetUpBandwidth();
  source.members = candidates_ ? static_cast<uint32_t>(candidates_->MemberCount()) : 0;
  source.time_to_live = static_cast<uint32_t>(std::max(0, params_->Get(SysParam::QVL_MEMBER_INFO_DEFAULT_TTL)));
  source.queue = &mediaQueue_;
  source.depth = GetMinDepth();
  source.isp_index = CQVLNetCapacity::GetInstance().GetISPIndex();
  memberInfo_->SelfUpdate(source);
  // A peer that cannot carry one sub-stream is no use as a relay: say nothing.
  uint32_t need = PerStreamNeedKbps(VideoQuality(), AudioQuality(), settings_->GetBwFactor(), SubStreamCount());
  if (memberInfo_->bandwidth < need) return;
  std::vector<uint8_t> plain;
  std::vector<uint8_t> extended;
  uint32_t result = links->BuildMemberInfo(*memberInfo_, plain, extended);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_MEMBER_INFO", result);
    return;
  }
  const int32_t targets = std::max(0, params_->Get(SysParam::QVL_MEMBER_INFO_RANDOM_TARGET_NUM)) / 2;
  const std::vector<const CQVLPeer*> excluded = {&server_};
  if ((result = links->SendToRandomChildren(plain, extended, targets, excluded)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:self update to childs", result);
  }
  if ((result = links->SendToRandomParents(plain, extended, targets, excluded)) != 0) {
    WEX_LOG_ERROR("error[0x%08X]:self update to parents", result);
  }
  WEX_LOG_INFO("end");
}

void CQVLChannel::JoinRelayThreads() {
  std::thread update;
  std::vector<SelfNoticeThread> notices;
  {
    std::lock_guard hold(relayThreadsLock_);
    relayThreadsJoined_ = true;
    update.swap(selfUpdateThread_);
    notices.swap(selfNoticeThreads_);
  }
  if (stopEvent_) stopEvent_->Set();
  if (update.joinable()) update.join();
  for (SelfNoticeThread& notice : notices) notice.thread.join();
}

}  // namespace qvl
