/*
 * Builds and tears down a channel, and keeps the small state its other parts share: ids, hop
 * depths, failed peers, host callback, redirect chain and viewer flags. Values that must change
 * together sit behind a small lock held just for a copy or a test-and-update; single values are
 * mostly atomics. Id queries walk down through first sub-channels, so a multi-source parent
 * answers with the ids of a sub-channel. A light channel lacks the failed-peer lock, candidates
 * and stop event, so the methods here that use them test for null. Teardown has a fixed order:
 * caster, stop signal, thread joins, then the objects those threads read.
 */
#include "channel/channel.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "channel/gossip_view.h"
#include "channel/notice_view.h"
#include "channel/parents_view.h"
#include "channel/relay_view.h"
#include "channel/startup_retry_view.h"
#include "channel/viewer_startup_view.h"
#include "settings/http_log.h"
#include "settings/net_capacity.h"
#include "settings/socket_timeouts.h"
#include "tree/peer_parents.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

// Upper bound in milliseconds on the wait in WaitForThreads; when it runs out, teardown goes on.
constexpr uint32_t kThreadWaitMs = 1000;

// Counts from 1 to 32 are taken as configured; anything else falls back to 16, so 32 stays 32
// while 0 and 33 both give 16.
int32_t SubStreamCountOf(const CQVLSysParam& params) {
  int32_t count = params.Get(SysParam::QVL_MAX_SUB_STREAM);
  return count >= 1 && count <= 32 ? count : 16;
}

}  // namespace

// Members initialise in the header's declaration order, and later ones depend on earlier ones: the
// sub-stream count, server socket and peer-list period read params_, the media queue reads
// settings_, and Now() needs clock_. Keep those three declared ahead of their users. A negative
// peer-list period becomes 0.
CQVLChannel::CQVLChannel(bool full, Environment environment)
    : full_(full),
      settings_(environment.settings ? environment.settings : &CQVLSettings::GetInstance()),
      params_(environment.params ? environment.params : &CQVLSysParam::GetInstance()),
      clock_(environment.clock),
      relayView_(std::make_unique<RelayView>(*this)),
      gossipView_(std::make_unique<GossipView>(*this)),
      noticeView_(std::make_unique<NoticeView>(*this)),
      parentsView_(std::make_unique<ParentsView>(*this)),
      startupRetryView_(std::make_unique<StartupRetryView>(*this)),
      viewerStartupView_(std::make_unique<ViewerStartupView>(*this)),
      server_(this, environment.clock),
      self_(this, environment.clock),
      subStreamCount_(SubStreamCountOf(*params_)),
      serverSocket_(std::make_unique<CWexSocket>(params_->Get(SysParam::QVL_SUPPORT_IPV6) != 0, EngineSocketOptions())),
      mediaQueue_(settings_->GetOpMode()),
      peerListPeriod_(std::max(0, params_->Get(SysParam::QVL_PERIOD_GET_PEER_LIST))),
      creationTick_(Now()),
      statistics_(environment.clock) {
  // Mode 0 falls into the default case and gives the long timeouts; a light channel gets them too,
  // as this runs before the early return.
  SetSocketTimeouts(*serverSocket_, 0);
  if (!full_) return;
  failedPeerLock_ = std::make_unique<std::mutex>();
  subChannelLock_ = std::make_unique<CWexMutex>();
  threadManager_ = std::make_unique<CWexThreadManager>();
  candidates_ = std::make_unique<CQVLPeerCandidates>(this, *settings_, *params_, clock_);
  memberInfo_ = std::make_unique<CQVLMemberInfo>(MemberPeer{}, clock_);
  stopEvent_ = std::make_unique<CWexEvent>(1);
}

GossipChannel& CQVLChannel::Gossip() { return *gossipView_; }

PeerNotifyChannel& CQVLChannel::Notice() { return *noticeView_; }

AdmissionChannel& CQVLChannel::Relay() { return *relayView_; }

ViewerStartupChannel& CQVLChannel::ViewerStartup() { return *viewerStartupView_; }

// The order matters. The caster's threads end first, the stop signal goes out before the joins
// that depend on it, and only then are the member information, candidates and in-streams freed,
// since running threads may still use them.
CQVLChannel::~CQVLChannel() {
  ReleaseCaster();
  if (serverSocket_ && serverSocket_->m_socket >= 0) {
    ::close(serverSocket_->m_socket);
    // Marks the descriptor as closed, because the socket object itself lives on until the reset
    // further down.
    serverSocket_->m_socket = -1;
  }
  SignalStop();
  JoinGossipThreads();
  JoinViewerThreads(true);
  StopChildren(kStopInternal);
  if (threadManager_) WaitForThreads(*threadManager_);
  memberInfo_.reset();
  // The candidate list's threads read this channel: they end before anything else goes.
  candidates_.reset();
  for (auto& stream : inStreams_) stream->Stop();
  inStreams_.clear();
  for (auto& sub : subChannels_) {
    if (sub) sub->Stop(kStopInternal);
  }
  subChannels_.clear();
  retiredSubChannels_.clear();
  info_.ClearChannelInfo();
  serverSocket_.reset();
  stopEvent_.reset();
  ClearPeerList(serverList_);
  ClearPeerList(failedPeers_);
}

// Both events are needed: a thread waiting for a unit sleeps on unitEvent_ and would not notice
// the stop event alone. A light channel has no stop event, hence the test.
void CQVLChannel::SignalStop() {
  if (stopEvent_) stopEvent_->Set();
  unitEvent_.Set();
}

// Returns at once when the registry is empty. Otherwise it signals the stop again and polls the
// count every 10 ms until it reaches 0 or the time limit passes. It joins nothing, so the joins
// must come before it.
void CQVLChannel::WaitForThreads(CWexThreadManager& manager) {
  if (manager.GetCount() == 0) {
    WEX_LOG_INFO("thread clear");
    return;
  }
  WEX_LOG_INFO("!!! thread still alive !!!");
  // Threads end on the stop event and are joined by whoever started them; none is
  // killed. The wait gives a thread that is still ending a moment to leave the registry.
  SignalStop();
  const uint64_t until = Now() + kThreadWaitMs;
  while (manager.GetCount() > 0 && Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool CQVLChannel::IsAlreadyStopped(const CQVLChannel* channel) {
  if (channel == nullptr || !channel->stopped()) return false;
  WEX_LOG_INFO("already stopped");
  return true;
}

// Steps down while the current channel has no caster and its first sub-channel exists. Each step
// holds only the lock of the level being read; the hold refers to the mutex it locked, so moving
// `current` inside the scope still unlocks the right one. A viewer has no sub-channels and gets
// itself back.
CQVLChannel* CQVLChannel::IdSource() {
  CQVLChannel* current = this;
  while (current->caster_ == nullptr && current->subChannelLock_) {
    MutexHold hold(*current->subChannelLock_);
    if (current->subChannels_.empty() || !current->subChannels_.front()) break;
    current = current->subChannels_.front().get();
  }
  return current;
}

uint64_t CQVLChannel::GetChID() { return IdSource()->channelId_.load(); }
uint64_t CQVLChannel::GetPChID() { return IdSource()->parentChannelId_.load(); }
uint64_t CQVLChannel::GetRChID() { return IdSource()->rootChannelId_.load(); }

// An omitted parent or root id keeps its stored value; passing kUnsetId is a different thing and
// overwrites it.
void CQVLChannel::SetChannelIds(uint64_t chid, std::optional<uint64_t> pchid, std::optional<uint64_t> rchid) {
  channelId_.store(chid);
  if (pchid) parentChannelId_.store(*pchid);
  if (rchid) rootChannelId_.store(*rchid);
}

// An in-stream without its first unit counts as 128 and so cannot lower the result: depths 2 and
// 128 give 2 here, but 128 from GetMaxDepth.
uint8_t CQVLChannel::GetMinDepth() {
  if (IsStopped()) return kNoDepth;
  uint8_t lowest = kNoDepth;
  for (auto& stream : inStreams_) lowest = std::min(lowest, stream->hop_count());
  return lowest;
}

uint8_t CQVLChannel::GetMaxDepth() {
  if (IsStopped()) return kNoDepth;
  uint8_t highest = 0;
  for (auto& stream : inStreams_) highest = std::max(highest, stream->hop_count());
  return highest;
}

// A stopped channel and an index outside the list give the same 128 as an in-stream still waiting
// for its first unit, so callers cannot tell these cases apart.
uint8_t CQVLChannel::SubStreamDepth(int32_t stream) {
  if (IsStopped() || stream < 0 || static_cast<size_t>(stream) >= inStreams_.size()) return kNoDepth;
  return inStreams_[static_cast<size_t>(stream)]->hop_count();
}

namespace {
bool SameNotifiedPeer(const CQVLPeer& a, const CQVLPeer& b) {
  return a.IsEqual(b) && a.port == b.port && a.channelId == b.channelId && a.peerId == b.peerId;
}
}  // namespace

// The result points into the list, which keeps ownership. Adding peers does not move it, as the
// list stores pointers, but ClearNotifiedPeers ends it; use NotifiedPeers for copies that last.
const CQVLPeer* CQVLChannel::FindNotifiedPeer(const CQVLPeer* peer) {
  if (peer == nullptr || !failedPeerLock_) return nullptr;
  std::lock_guard<std::mutex> hold(*failedPeerLock_);
  for (auto& failed : failedPeers_) {
    if (SameNotifiedPeer(*failed, *peer)) return failed.get();
  }
  return nullptr;
}

// Search and insertion share one hold of the lock, so two threads reporting the same peer leave
// one entry. Calling FindNotifiedPeer from here would lock the same non-recursive mutex twice.
void CQVLChannel::AddNotifiedPeer(const CQVLPeer* peer) {
  if (peer == nullptr || !failedPeerLock_) return;
  std::lock_guard<std::mutex> hold(*failedPeerLock_);
  for (auto& failed : failedPeers_) {
    if (SameNotifiedPeer(*failed, *peer)) return;
  }
  failedPeers_.push_back(std::make_unique<CQVLPeer>(*peer));
}

void CQVLChannel::ClearNotifiedPeers() {
  if (!failedPeerLock_) return;
  std::lock_guard<std::mutex> hold(*failedPeerLock_);
  failedPeers_.clear();
}

std::vector<CQVLPeer> CQVLChannel::NotifiedPeers() {
  std::vector<CQVLPeer> out;
  if (!failedPeerLock_) return out;
  std::lock_guard<std::mutex> hold(*failedPeerLock_);
  for (auto& failed : failedPeers_) out.emplace_back(*failed);
  return out;
}

void CQVLChannel::ClearPeerList(std::vector<std::unique_ptr<CQVLPeer>>& list) { list.clear(); }

void CQVLChannel::SetSocketTimeouts(CWexSocket& socket, int mode) const {
  switch (mode) {
    case 1:
      socket.m_connectTimeout = socket.m_sendTimeout = socket.m_recvTimeout = kSocketTimeoutMs;
      socket.m_selectTimeout = kSocketWaitSliceMs;
      break;
    case 2: {
      // With the old buffer strategy on, connect and receive wait up to 1000 ms, otherwise 250 ms;
      // sending has its own limit in both cases.
      const int wait = params_->Get(SysParam::QVL_OLD_BUF_STRATEGY) != 0 ? 1000 : 250;
      socket.m_connectTimeout = socket.m_recvTimeout = wait;
      socket.m_sendTimeout = kQuickSendTimeoutMs;
      socket.m_selectTimeout = 100;
      break;
    }
    default:
      socket.m_connectTimeout = socket.m_sendTimeout = socket.m_recvTimeout = kLongSocketTimeoutMs;
      socket.m_selectTimeout = kSocketWaitSliceMs;
  }
}

// Callback and context change under one lock, so RaiseHostEvent cannot pair a new callback with an
// old context.
void CQVLChannel::SetHostCallback(QVL_CHANNEL_CALLBACK callback, void* context) {
  std::lock_guard<std::mutex> hold(textLock_);
  callback_ = callback;
  callbackContext_ = context;
}

QVL_CHANNEL_CALLBACK CQVLChannel::HostCallback() {
  std::lock_guard<std::mutex> hold(textLock_);
  return callback_;
}

void* CQVLChannel::HostCallbackContext() {
  std::lock_guard<std::mutex> hold(textLock_);
  return callbackContext_;
}

// Copies the pair under the lock and releases it before calling, because the host may call back
// into methods that take textLock_ and would deadlock. Without a callback the event is dropped;
// the callback's return value is ignored.
void CQVLChannel::RaiseHostEvent(uint16_t event, void* data) {
  QVL_CHANNEL_CALLBACK callback;
  void* context;
  {
    std::lock_guard<std::mutex> hold(textLock_);
    callback = callback_;
    context = callbackContext_;
  }
  if (callback == nullptr) return;
  // A cell of its own: the host may hand it to other exports during the call, never keep it.
  QVL_CHANNEL_CELL cell{this};
  callback(context, &cell, event, data);
}

// The comparison is signed and the stored time starts at 0, so a stamp of 0 or one with the top
// bit set is refused at first. After 100 is taken, another 100 is refused and 101 passes.
bool CQVLChannel::TakeSysNoticeTime(uint64_t time_stamp) {
  std::lock_guard<std::mutex> hold(sysNoticeLock_);
  if (static_cast<int64_t>(time_stamp) <= static_cast<int64_t>(lastSysNoticeTime_)) return false;
  lastSysNoticeTime_ = time_stamp;
  return true;
}

uint64_t CQVLChannel::LastSysNoticeTime() {
  std::lock_guard<std::mutex> hold(sysNoticeLock_);
  return lastSysNoticeTime_;
}

void CQVLChannel::SetHoldOn() {
  WEX_LOG_INFO("hold_on");
  holdOnTick_.store(Now());
}

// Sequences start at 0 here, so 0 is never taken. After 5, a repeated 5 or a late 4 is refused and
// 7 is accepted; gaps do not matter.
bool CQVLChannel::TakeBroadcastInfoSequence(uint32_t sequence) {
  std::lock_guard<std::mutex> hold(broadcastInfoLock_);
  if (sequence <= lastBroadcastInfoSeq_) return false;
  lastBroadcastInfoSeq_ = sequence;
  return true;
}

uint32_t CQVLChannel::LastBroadcastInfoSequence() {
  std::lock_guard<std::mutex> hold(broadcastInfoLock_);
  return lastBroadcastInfoSeq_;
}

std::vector<uint64_t> CQVLChannel::ChannelIdHistory() {
  std::lock_guard<std::mutex> hold(textLock_);
  return channelIdHistory_;
}

void CQVLChannel::AddChannelIdHistory(uint64_t chid) {
  std::lock_guard<std::mutex> hold(textLock_);
  channelIdHistory_.push_back(chid);
}

void CQVLChannel::SetChannelIdHistory(std::vector<uint64_t> chain) {
  std::lock_guard<std::mutex> hold(textLock_);
  channelIdHistory_ = std::move(chain);
}

// The previous id is added only to an empty chain. Redirecting from 5 to 7 gives 5, 7; a further
// move from 7 to 9 gives 5, 7, 9, with the first id preserved. The server entry takes the new id
// as well, while parent and root ids stay as they were.
void CQVLChannel::TakeRedirectedId(uint64_t previous_chid, uint64_t new_chid) {
  {
    std::lock_guard<std::mutex> hold(textLock_);
    if (channelIdHistory_.empty()) channelIdHistory_.push_back(previous_chid);
    channelIdHistory_.push_back(new_chid);
  }
  channelId_.store(new_chid);
  server_.channelId = new_chid;
}

std::string CQVLChannel::ExtensionData() {
  std::lock_guard<std::mutex> hold(textLock_);
  return extensionData_;
}

void CQVLChannel::SetExtensionData(std::string data) {
  std::lock_guard<std::mutex> hold(textLock_);
  extensionData_ = std::move(data);
}

void CQVLChannel::SetHoldingParent(const std::u16string& address) {
  std::lock_guard<std::mutex> hold(textLock_);
  holdingParent_ = address;
}

std::u16string CQVLChannel::HoldingParent() {
  std::lock_guard<std::mutex> hold(textLock_);
  return holdingParent_;
}

// IsValidLastSeq answers 0 for an acceptable sequence. Without a candidate list there is nothing
// to check against, so the sequence passes.
bool CQVLChannel::IsPossibleSequence(int64_t sequence) {
  return candidates_ == nullptr || candidates_->IsValidLastSeq(sequence) == 0;
}

std::u16string CQVLChannel::SelectAddress(const std::u16string& ipv4, const std::u16string& ipv6) {
  return CQVLNetCapacity::GetInstance().SelectAddress(ipv4.c_str(), ipv6.c_str(),
                                                      params_->Get(SysParam::QVL_IPV4_V6_PREFER_OPTION));
}

int32_t CQVLChannel::DownloadBandwidthKbps() {
  return static_cast<int32_t>(CQVLNetCapacity::GetInstance().GetDownBandwidth());
}

void CQVLChannel::SendLogLine(std::u16string_view line) { SendHttpLogEx(false, line); }

CQVLInStream* CQVLChannel::InStream(int index) {
  if (index < 0 || static_cast<size_t>(index) >= inStreams_.size()) return nullptr;
  return inStreams_[static_cast<size_t>(index)].get();
}

int32_t CQVLChannel::InitialKeyFrameRequest() { return params_->Get(SysParam::QVL_INITIAL_KEYFRAME_REQ); }

// The atomic is read once into a local, so the null test and the call use the same pointer even if
// the relay is cleared in between. Having no relay counts as success.
uint32_t CQVLChannel::BroadcastData(const CQVLStreamData& unit) {
  ChildRelay* relay = childRelay_;
  return relay == nullptr ? 0 : relay->BroadcastData(unit);
}

int32_t CQVLChannel::SequenceRate() { return mediaQueue_.sequence_rate(); }

uint32_t CQVLChannel::VideoQuality() {
  return info_.WithRecord([](const QVL_CHANNEL_INFO& record) { return uint32_t{record.qV}; });
}

uint32_t CQVLChannel::AudioQuality() {
  return info_.WithRecord([](const QVL_CHANNEL_INFO& record) { return uint32_t{record.qA}; });
}

// An empty result means the media queue could not give a first sequence, which keeps that case
// distinct from a real sequence of 0.
std::optional<int64_t> CQVLChannel::OwnFirstSeq() {
  int64_t first = 0;
  if (mediaQueue_.GetFirstSeq(&first) != 0) return std::nullopt;
  return first;
}

// exchange stores the new flag and returns the old one, so setting and detecting a change are one
// step. Setting an attribute that differs only in other bits stores it but returns false and
// informs nobody.
bool CQVLChannel::SetViewerAttr(uint64_t attribute) {
  viewerAttribute_.store(attribute);
  const bool audio = (attribute & QVL_VIEWER_AUDIO_ONLY) != 0;
  const bool video = (attribute & QVL_VIEWER_VIDEO_ONLY) != 0;
  bool changed = false;
  if (audioOnly_.exchange(audio) != audio) {
    WEX_LOG_INFO("audio only=%s", audio ? "on" : "off");
    changed = true;
  }
  if (videoOnly_.exchange(video) != video) {
    WEX_LOG_INFO("video only=%s", video ? "on" : "off");
    changed = true;
  }
  // Every parent learns the new flags; the children it can no longer serve are let go.
  if (changed) {
    // The flags must already be stored at this point, since the parents are asked again with the
    // channel's current flags.
    UpdateParentsSubStreams();
    if (Children() != nullptr) Children()->UpdateAllChilds();
  }
  return changed;
}

// The exchange succeeds only while the stored code is 0, so the first error wins: recording 5 and
// then 7 leaves 5. A failed exchange writes the stored code into `none`, which is discarded.
void CQVLChannel::RecordError(uint32_t code) {
  uint32_t none = 0;
  lastError_.compare_exchange_strong(none, code);
}

}  // namespace qvl
