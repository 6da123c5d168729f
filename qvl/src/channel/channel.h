// CQVLChannel: one channel of the engine as a node of the delivery tree sees it: a
// viewer (a server entry, in-streams, a media queue, children to relay to), a broadcast
// channel (a caster) or a multi-source broadcast (sub-channels). The role follows from
// which members are set. The in-streams, the gathering thread and the candidate list see
// it through their narrow interfaces. The serving side, the member gossip, the self
// notice and the parent links see it through small views the channel owns
// (relay_view.h, gossip_view.h, notice_view.h, parents_view.h), as do the viewer start-up
// with the peer-list thread (viewer_startup_view.h) and the start-up's retry
// (startup_retry_view.h), the listener and the fan-out (children_link.h).
//
// A light channel (full = false) is a plain record of a channel learnt from a list: it
// has no candidates, member information, stop event or thread registry and is never
// opened, started or stopped. The channel owns every pointer member; the host callback
// and its context stay the host's.
//
// Lock order: restoreLock_ (one sub-channel restore at a time), then subChannelLock_,
// then the sub-channels' own locks and their casters' (never held across I/O).
// childrenLock_ comes before the children list's locks and is not held while the children
// are joined; the parent set's list lock comes before its links' locks (see
// peer_parent.h); the channel holds neither while taking its own. The thread locks
// (threadsLock_, gossipThreadsLock_, monitorsLock_) only start and join threads; the
// rest (textLock_, selfLock_, failedPeerLock_, broadcastInfoLock_, sysNoticeLock_,
// entryPasswordLock_, the record's) are taken alone. The host callback runs without
// any. Sends to parents and children go into their links' queues; only restoreLock_ is
// held while connecting, and only another restore waits on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "admission/relay_admission.h"
#include "channel/channel_info.h"
#include "channel/channel_statistics.h"
#include "channel/data_gathering.h"
#include "channel/handle_target.h"
#include "channel/in_stream.h"
#include "channel/media_queue.h"
#include "channel/member_gossip.h"
#include "channel/member_info.h"
#include "channel/peer_notify.h"
#include "channel/substream_monitor.h"
#include "channel/viewer_startup.h"
#include "qvl/peloqvl.h"
#include "settings/engine_settings.h"
#include "settings/system_parameters.h"
#include "tree/peer.h"
#include "tree/peer_candidates.h"
#include "tree/peer_childs.h"
#include "tree/peer_parent.h"
#include "wex/locks.h"
#include "wex/socket.h"
#include "wex/steady_clock.h"
#include "wex/thread_manager.h"

namespace qvl {

class CQVLCaster;
class CQVLPeerParents;

// The children of a channel as the relaying handlers and the gathering thread see them:
// each child gets the same bytes (header and body), or the same stored unit.
class ChildRelay {
 public:
  virtual ~ChildRelay() = default;
  virtual uint32_t BroadcastMsg(std::span<const uint8_t> message) = 0;
  virtual uint32_t BroadcastData(const CQVLStreamData& unit) = 0;
};

// Holds a CWexMutex for a scope.
class MutexHold {
 public:
  explicit MutexHold(CWexMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexHold() { mutex_.Unlock(); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  CWexMutex& mutex_;
};

// The channel list's queue of jobs on channels. Each answers whether it took the job
// (false: a job for the channel is already queued).
class ChannelListJobs {
 public:
  virtual ~ChannelListJobs() = default;
  virtual bool Restore(uint64_t chid, uint64_t pchid, uint64_t rchid, uint32_t code) = 0;
  virtual bool Migrate(uint64_t chid, uint64_t pchid, const std::u16string& ipv4, const std::u16string& ipv6,
                       uint16_t port, uint64_t new_chid) = 0;
};

// Stop reasons the channel itself uses.
inline constexpr uint32_t kStopInternal = 0;        // no host event
inline constexpr uint32_t kStopBroadcastStopped = 1;
inline constexpr uint32_t kStopError = 3;
inline constexpr uint32_t kStopBroadcastBlocked = 6;
inline constexpr uint32_t kStopAlert = 11;
inline constexpr uint32_t kStopBroadcastTerminated = 18;
inline constexpr uint32_t kStopBroadcastStopError = 22;  // a broadcast stop with kResultBroadcastStopError

// The alert codes a viewer restores itself from instead of stopping.
inline bool IsRestorableAlert(uint32_t code) { return code == kResultCastRetryFailed || code == kResultAlreadyStopped; }

inline constexpr uint8_t kNoDepth = 128;  // an in-stream's hop depth before its first unit

// The positions in a broadcast's sub-channel list (`count` long, `sources` per group,
// `groups` groups) whose casters a cut-down of `index` reaches: every one for -1, the
// source's sub-channel in each group for an index from 0 on, none for another index.
std::vector<size_t> CutDownPositions(int32_t index, size_t count, int32_t sources, int32_t groups);

class CQVLChannel final : public GatheringChannel,
                          public CandidateListChannel,
                          public HandleTarget,
                          public ChildListChannel {
 public:
  struct Environment {
    CQVLSettings* settings = nullptr;      // the process's when null
    const CQVLSysParam* params = nullptr;  // the process's when null
    wex::SteadyClock clock = wex::SteadyNowNs;
  };

  CQVLChannel() : CQVLChannel(true) {}
  explicit CQVLChannel(bool full) : CQVLChannel(full, Environment{}) {}
  CQVLChannel(bool full, Environment environment);
  ~CQVLChannel() override;
  CQVLChannel(const CQVLChannel&) = delete;
  CQVLChannel& operator=(const CQVLChannel&) = delete;

  bool IsFull() const { return full_; }
  // False for null; true (after logging "already stopped") once Stop ran.
  static bool IsAlreadyStopped(const CQVLChannel* channel);
  bool IsAlreadyStopped() { return stopped(); }
  bool IsStopped() override { return stopped(); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // The ids of this channel or, for a multi-source broadcast, of its first sub-channel
  // (followed down while the channel reached has no caster and has sub-channels).
  uint64_t GetChID() override;
  uint64_t GetPChID();
  uint64_t GetRChID();
  // The handle table's view.
  uint64_t ChannelId() override { return GetChID(); }
  uint64_t RootId() override { return GetRChID(); }
  void ClearChannelInfo() override { info_.ClearChannelInfo(); }
  // This channel's own ids, as the start-up and the handlers set them.
  uint64_t OwnChID() const { return channelId_.load(); }
  void SetChannelIds(uint64_t chid, std::optional<uint64_t> pchid = std::nullopt,
                     std::optional<uint64_t> rchid = std::nullopt);
  int64_t SessionIdValue() const { return sessionId_.load(); }
  void SetSessionId(int64_t sid) { sessionId_.store(sid); }

  // Lowest and highest hop depth over the in-streams; both 128 once stopped; with no
  // in-streams 128 and 0.
  uint8_t GetMinDepth();
  uint8_t GetMaxDepth();

  // The failed-peer list: peers equal in address and port with the same channel id and
  // session word.
  const CQVLPeer* FindNotifiedPeer(const CQVLPeer* peer);
  void AddNotifiedPeer(const CQVLPeer* peer);
  void ClearNotifiedPeers();
  std::vector<CQVLPeer> NotifiedPeers();
  static void ClearPeerList(std::vector<std::unique_ptr<CQVLPeer>>& list);
  // Mode 1 short (3000 ms), mode 2 media (250 or 1000 ms connect and receive), else 15000.
  void SetSocketTimeouts(CWexSocket& socket, int mode) const;

  // Control (channel_control.cpp).
  void Stop(uint32_t reason) override;
  void StopCast();
  uint32_t send_QVL_VIEWER_STOP(uint32_t reason);
  void Alert(uint32_t code, bool force_stop);
  void Error(uint32_t code);
  // Queues a move to another server, unless that server is this channel's own. A target
  // that no server named (`named_by_server` false) is not taken: the job asks the program
  // API where the channel lives.
  void Migrate(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port, uint64_t new_chid,
               bool named_by_server = true);
  uint32_t LastError() override { return lastError_.load(); }
  // Records `code` unless an error is already recorded.
  void RecordError(uint32_t code);
  bool RestorePending() const { return restorePending_.load(); }
  // Stores the attribute; the audio-only and video-only flags follow bits 15 and 16.
  // Answers whether either flag changed.
  bool SetViewerAttr(uint64_t attribute);

  // Host events. The callback runs on the calling thread, without channel locks held,
  // with a temporary handle cell holding this channel.
  void SetHostCallback(QVL_CHANNEL_CALLBACK callback, void* context);
  void RaiseHostEvent(uint16_t event, void* data);

  // Notices (the system-notice handler's test and update in one step): false when
  // `time_stamp` is not newer than the last one taken.
  bool TakeSysNoticeTime(uint64_t time_stamp);
  uint64_t LastSysNoticeTime();
  void SetHoldOn();
  void SetResurrected() { resurrected_.store(true); }
  void ClearResurrected() { resurrected_.store(false); }
  bool Resurrected() const { return resurrected_.load(); }
  // Broadcast information: false when `sequence` is not above the last one taken.
  bool TakeBroadcastInfoSequence(uint32_t sequence);
  uint32_t LastBroadcastInfoSequence();

  // Collaborators joined later; each may be null.
  void SetChildRelay(ChildRelay* relay) { childRelay_ = relay; }
  ChildRelay* ChildRelayOf() const { return childRelay_; }
  void SetChannelListJobs(ChannelListJobs* jobs) { jobs_ = jobs; }

  // Members the other parts of the channel read and write.
  ChannelInfo& Info() { return info_; }
  CQVLPeer& ServerEntry() { return server_; }
  CQVLPeer SelfEntry() { return OwnRecord(); }
  std::vector<std::unique_ptr<CQVLPeer>>& ServerList() { return serverList_; }
  std::vector<std::unique_ptr<CQVLInStream>>& InStreams() { return inStreams_; }
  CQVLPeerCandidates* Candidates() { return candidates_.get(); }
  CQVLPeerParents* Parents() { return parents_.load(); }
  CQVLMemberInfo* MemberInfo() { return memberInfo_.get(); }
  std::vector<std::unique_ptr<CQVLChannel>>& SubChannels() { return subChannels_; }
  CWexMutex* SubChannelLock() { return subChannelLock_.get(); }
  CQVLCaster* Caster() { return caster_; }
  bool HasCaster() const { return caster_ != nullptr; }
  // The viewer count the host reports for its broadcast (-1 until it does); each caster
  // starts without one. Kept here so a notice never reads a caster being replaced.
  void SetCurrentUserNum(int32_t count) { currentUserNum_.store(count); }
  int32_t CurrentUserNum() const { return currentUserNum_.load(); }
  // The channel's one id chain: its first id is the one the channel (or the chain of
  // switches that led to it) was first opened for; redirections and switches add to it.
  // Empty for a channel neither redirected nor switched to.
  std::vector<uint64_t> ChannelIdHistory();
  void AddChannelIdHistory(uint64_t chid);
  void SetChannelIdHistory(std::vector<uint64_t> chain);
  // A redirected start-up takes the id its new server answered with: the chain starts
  // with the id the channel had before the first redirection and gains each new id.
  void TakeRedirectedId(uint64_t previous_chid, uint64_t new_chid);
  uint8_t NextStartAttempt() { return startAttempts_.fetch_add(1); }
  uint8_t StartAttempts() const { return startAttempts_.load(); }
  void ResetStartAttempts() { startAttempts_.store(0); }
  // How deep start-up redirections are nested right now.
  std::atomic<int>& RedirectDepth() { return redirectDepth_; }
  void SetSubStreamCount(int32_t count) { subStreamCount_.store(count); }
  void SetStartTick(uint64_t tick) { startTick_.store(tick); }
  uint64_t StartTick() const { return startTick_.load(); }
  void SetSwitching(bool on) { switching_.store(on); }
  bool Switching() const { return switching_.load(); }
  std::string ExtensionData();
  void SetExtensionData(std::string data);
  std::string Password() { return info_.password(); }
  void SetPassword(const std::string& password) { info_.SetPassword(password); }
  QVL_CHANNEL_CALLBACK HostCallback();
  void* HostCallbackContext();
  uint64_t CreationTick() const { return creationTick_; }
  int32_t PeerListPeriod() { return peerListPeriod_.load(); }
  void SetPeerListPeriod(int32_t seconds) { peerListPeriod_.store(seconds); }
  uint32_t SelfUpdatePeriod() const { return 10; }
  uint64_t Now() const { return static_cast<uint64_t>(clock_() / 1'000'000); }
  CQVLSettings& Settings() { return *settings_; }
  const CQVLSysParam& Params() const { return *params_; }
  CWexSocket& ServerSocket() { return *serverSocket_; }

  // Plain state the start-up, the peer-list reply and the channel list keep here.
  std::atomic<int32_t>& ReferenceCount() { return referenceCount_; }
  std::atomic<uint16_t>& OwnListeningPort() { return ownPort_; }
  std::atomic<uint64_t>& ConvertedSequence() { return convertedSeq_; }
  int64_t RequestedVideoTime() { return requestedVideoTime_.load(); }
  void SetRequestedVideoTime(int64_t video_time) { requestedVideoTime_.store(video_time); }
  std::atomic<uint64_t>& ServerFirstSequence() { return firstSeq_; }
  std::atomic<uint64_t>& ServerLastSequence() { return lastSeq_; }
  std::atomic<uint64_t>& DeletionTick() { return deletionTick_; }
  std::atomic<uint32_t>& StopReasonSent() { return stopReasonSent_; }
  std::atomic<uint32_t>& SwitchingWord() { return switchingWord_; }
  std::atomic<bool>& RecastOff() { return recastOff_; }
  std::atomic<bool>& CandidateWait() { return candidateWait_; }
  std::vector<std::unique_ptr<CQVLChannel>>& RetiredSubChannels() { return retiredSubChannels_; }
  int32_t CastCount() const { return castCount_; }
  int32_t RowCount() const { return rowCount_; }
  void SetGrid(int32_t casts, int32_t rows) {
    castCount_ = casts;
    rowCount_ = rows;
  }

  // InStreamChannel.
  int32_t SubStreamCount() override { return subStreamCount_.load(); }
  uint32_t P2PMode() override { return settings_->GetP2PMode(); }
  bool IsPossibleSequence(int64_t sequence) override;
  std::u16string SelectAddress(const std::u16string& ipv4, const std::u16string& ipv6) override;
  int32_t DownloadBandwidthKbps() override;
  void SendLogLine(std::u16string_view line) override;
  void OnUnitQueued() override { unitEvent_.Set(); }

  // GatheringChannel.
  CQVLInStream* InStream(int index) override;
  int64_t InitialRequestSequence() override { return initialRequestSeq_.load(); }
  void SetInitialRequestSequence(int64_t sequence) { initialRequestSeq_.store(sequence); }
  bool KeyFrameStart() override { return keyFrameStart_.load(); }
  void SetKeyFrameStart(bool on) { keyFrameStart_.store(on); }
  int32_t InitialKeyFrameRequest() override;
  CQVLMediaQueue& MediaQueue() override { return mediaQueue_; }
  CQVLStat& Statistics() override { return statistics_; }
  CWexEvent& StopEvent() override { return *stopEvent_; }
  CWexEvent& UnitEvent() override { return unitEvent_; }
  CWexThreadManager& ThreadManager() override { return *threadManager_; }
  void SetHoldingParent(const std::u16string& address) override;
  std::u16string HoldingParent();
  int CollectParentCount() override { return 0; }
  bool HasChildren() override { return childRelay_ != nullptr; }
  uint32_t BroadcastData(const CQVLStreamData& unit) override;
  std::unique_ptr<CWexThreadW> TakePeerListThread() override { return nullptr; }

  // CandidateListChannel.
  CQVLChannel* Owner() override { return this; }
  CQVLPeer OwnRecord() override {
    std::lock_guard hold(selfLock_);
    return self_;
  }
  const CQVLPeer& ServerRecord() override { return server_; }
  bool HasOpened() override { return startTick_.load() != 0; }
  int32_t SequenceRate() override;
  uint32_t VideoQuality() override;
  uint32_t AudioQuality() override;
  std::optional<int64_t> OwnFirstSeq() override;
  uint64_t ViewerAttribute() override { return viewerAttribute_.load(); }
  uint64_t HoldOnTick() override { return holdOnTick_.load(); }
  bool IsItTooLate() override;
  bool IsChild(const CQVLPeer& peer) override;
  bool IsConnectedParent(const CQVLPeer&) override { return false; }
  uint8_t SubStreamDepth(int32_t stream) override;
  uint8_t ProtocolVersion() override { return kProtocolVersion; }
  uint64_t SessionId() override { return static_cast<uint64_t>(sessionId_.load()); }
  bool IsAudioOnly() override { return audioOnly_.load(); }
  bool IsVideoOnly() override { return videoOnly_.load(); }

  // --- viewer start-up view ---
  // What the viewer start-up and the peer-list thread work through (viewer_startup_view.h).
  ViewerStartupChannel& ViewerStartup();
  // The server entry, written by the start-up.
  CQVLPeer& EditServerEntry() { return server_; }
  // The channel's threads read the self entry: edits go through its lock.
  void EditSelfEntry(const std::function<void(CQVLPeer&)>& edit) {
    std::lock_guard hold(selfLock_);
    edit(self_);
  }
  uint32_t NextStartRequest(ViewerStartExBody& body, uint8_t& attempt);
  uint32_t TakeChannelInfo(wire::ChannelInfoReply&& reply);
  uint64_t Bropt();
  uint32_t CreateInStreams();
  // The server's sequence for a time in the video; 0 when it could not tell (the start-up
  // then starts behind the live edge).
  int64_t ConvertVideoTimeToSeq(int64_t video_time);
  // The exchange itself with `server`: 0 and the sequence, or the failing step's code.
  uint32_t ConvertVideoTimeToSeq(const CQVLPeer& server, uint64_t video_time, uint64_t* sequence);
  void StartCandidates();
  uint32_t OpenParents(const std::vector<std::unique_ptr<CQVLPeer>>& chosen, int64_t initial_seq);
  uint32_t StartGatheringThread();
  uint32_t StartPeerListThread();
  // Self updates, the listener and the monitors come with peer parents and children.
  uint32_t StartSelfUpdateThread();
  void ClearStatistics() { statistics_.Clear(); }
  void SelfNotify(bool force) { StartSelfNotice(force); }
  uint16_t ListeningPort() { return ownPort_.load(); }
  // A channel that has a peer listener stops it and starts it again on a port of the
  // search, which takes the router's mapped ports first. 0 or the start's error.
  uint32_t RestartListener();
  // The failure path: children, candidates and parents stop.
  void StopPeerContainers();
  // The server's buffer range, as the last peer list gave it.
  void SetServerSequences(int64_t first, int64_t last);
  int64_t ServerFirstSeq() { return static_cast<int64_t>(firstSeq_.load()); }
  int64_t ServerLastSeq() { return static_cast<int64_t>(lastSeq_.load()); }
  // An alert from the server or the peer list (it may restore or stop the channel).
  void HandleAlert(uint32_t code);

  // Opens the channel as a viewer (the start-up); 0 when it streams.
  uint32_t Open(const std::u16string& host, const std::u16string& alternative_host, uint16_t port, uint64_t channel_id,
                uint64_t attribute, const char* password, void* context, QVL_CHANNEL_CALLBACK callback,
                int mode = ViewerOpenArgs::kNormal);

  // --- children view ---
  // The listener and the children list, started by the viewer start-up (the listener
  // unless `relay`); 0 or the listener's failure, which the start-up tolerates.
  uint32_t StartChildren(bool relay);
  // Stops the listener and every child with `reason` and joins them; the list stays, so
  // a late fan-out finds it empty.
  void StopChildren(uint32_t reason);
  CQVLPeerChilds* Children();
  // The admission and the answers to queries; refuses everything until one is set.
  void SetChildAnswers(ChildRequestAnswers* answers);
  ChildRequestAnswers& ChildAnswers() override;
  // IPv4 address (host order) the listener binds; 0: the engine's peer listening address.
  void SetListenAddress(uint32_t address) { listenAddress_.store(address); }
  void ChargeServedStreams(int32_t streams) override;
  int32_t ChildrenServingStreamCount();
  uint32_t ProcessChildMessage(CQVLPeerChild& child, const DecodedMessage& message) override;

  // --- relay admission and self reports view ---
  // What the admission of children and the answers to queries read (relay_view.h).
  AdmissionChannel& Relay();
  // The children list, the parent set and the member and peer messages; may be null.
  void SetRelayLinks(RelayLinks* links) { relayLinks_.store(links); }
  RelayFigures CollectRelayFigures();
  // Children added (positive) or dropped (zero or negative) `streams` sub-streams.
  void CorrectBandwidth(int32_t streams);

  // --- gossip and self notice view ---
  // What the member gossip files, introduces and sends through (gossip_view.h).
  GossipChannel& Gossip();
  // What the self notice reports and where it gives up (notice_view.h).
  PeerNotifyChannel& Notice();
  // Starts a self notice on a thread of its own; false when none started.
  bool StartSelfNotice(bool force);
  // Ends the self-update and notice threads and waits for them (the destructor's first step).
  void JoinGossipThreads();

  // --- parent set view ---
  // A new parent for one sub-stream: candidates by `mode` avoiding `excluded`, then the
  // parent set's restore. 0 when one took it over.
  uint32_t RestoreChannel(CQVLInStream* in_stream, int mode, const std::vector<const CQVLPeer*>& excluded);
  // One monitor per in-stream, from the opening to the stop.
  void StartSubStreamMonitors();
  void StopSubStreamMonitors();
  // Whether every parent link is a server (before the parents open: yes).
  bool IsServerOnly() override;

  // --- broadcast view ---
  // The caster's threads end before the caster goes (it is never deleted by them).
  struct CasterDeleter {
    void operator()(CQVLCaster* caster) const;
  };
  // Gives the channel a fresh caster, marks the record as a broadcast, asks the root id
  // when the record wants one, and opens the caster: 0 or the failing step's code.
  uint32_t StartCast(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port, QVL_CHANNEL_INFO* info,
                     const char* password, void* context, QVL_CHANNEL_CALLBACK callback, const char* streamers);
  // The root channel id from the channel server; 0 when the reply was taken.
  uint32_t GetRootChannelID(const std::u16string& ipv4, const std::u16string& ipv6, uint16_t port);
  // The code the caster (and every sub-channel's) reports in its stop message.
  void SetStopError(uint32_t code) override;
  // Sets the caster's stop event (the channel's stop); never waits.
  void StopCaster();
  // Stops the caster and joins its threads; the destructor's first step.
  void ReleaseCaster();
  // The stored description, told to the caster, which sends it again.
  bool SetChannelInfo(const QVL_CHANNEL_INFO* info);
  // Multi-source broadcast: one sub-channel with its own caster per source (and row).
  uint32_t MultiStartCastEx(const std::u16string& ipv4_list, const std::u16string& ipv6_list, uint16_t port,
                            uint64_t root_chid, QVL_CHANNEL_INFO** infos, int32_t count, const char* password,
                            void* context, QVL_CHANNEL_CALLBACK callback, const char* streamers);
  void AddMultiChannel(std::unique_ptr<CQVLChannel> sub);
  void RetireMultiChannel(int32_t position);
  void ReplaceMultiChannel(uint32_t position, std::unique_ptr<CQVLChannel> sub);
  // Deletes retired sub-channels once stopped and their casters' threads have ended.
  void gcMultiChannel();
  uint32_t RestoreSubChannel(uint32_t position, const std::u16string& server, const std::u16string& ipv6,
                             uint16_t port, const QVL_CHANNEL_INFO* info);
  // The sub-channels' host callback; the context is the parent.
  static uint32_t cb_sub_channel_br(void* context, QVL_CHANNEL_HANDLE handle, uint16_t event, void* data);
  // The sub-channel at a position, or null (under the sub-channel lock).
  CQVLChannel* SubChannelAt(size_t position);

  // --- switch view ---
  // The first id of the id chain; all ones when it is empty.
  uint64_t FirstChainId() override;
  // Where a switch asked this channel to start: at a time of the old queue (100 ns) when
  // the flag is set, else at the sequence InitialRequestSequence gives.
  bool StartByTime() const { return startByTime_.load(); }
  void SetStartByTime(bool on) { startByTime_.store(on); }
  // A viewer drops every current parent connection. A broadcaster stops casters sending:
  // -1 its own and every sub-channel's; 0 its own and, as any index from 0 on, the
  // sub-channel of that source in every group of a multi-source broadcast.
  void CutDown(int32_t index);
  // The entry password as a text that stays valid while the channel lives.
  const char* EntryPassword();

  // --- overlay view ---
  // Quality switching's memory: 0, 1 once no higher quality was found, -1 once no lower.
  std::atomic<int32_t>& SwitchState() { return switchState_; }

 private:
  // The channel reached by following first sub-channels (this one for every other role).
  CQVLChannel* IdSource();
  // Sets the stop event and wakes the gathering thread from its wait for a unit.
  void SignalStop();
  void WaitForThreads(CWexThreadManager& manager);
  // Stops the parents and joins them and the gathering and peer-list threads; from a
  // call-in of one of those threads only the destructor does.
  void JoinViewerThreads(bool from_destructor);
  // Every parent link asks again for its sub-streams, with the channel's flags.
  void UpdateParentsSubStreams();
  // A parent link's message it does not handle itself, and its failure (parents_view.h).
  uint32_t ProcessParentMessage(CQVLPeerParent& link, const DecodedMessage& message, std::span<const uint8_t> body);
  void ParentDropped(CQVLPeerParent& link, uint32_t result);

  const bool full_;
  CQVLSettings* const settings_;
  const CQVLSysParam* const params_;
  const wex::SteadyClock clock_;

  // The views the channel hands out, each in a file of its own; made first and gone
  // last, so that nothing holding one outlives it.
  class RelayView;
  class GossipView;
  class NoticeView;
  class ParentsView;
  class StartupRetryView;
  class ViewerStartupView;
  const std::unique_ptr<RelayView> relayView_;
  const std::unique_ptr<GossipView> gossipView_;
  const std::unique_ptr<NoticeView> noticeView_;
  const std::unique_ptr<ParentsView> parentsView_;
  const std::unique_ptr<StartupRetryView> startupRetryView_;
  const std::unique_ptr<ViewerStartupView> viewerStartupView_;

  std::atomic<uint32_t> lastError_{0};
  std::atomic<uint64_t> channelId_{kUnsetId};
  std::atomic<uint64_t> parentChannelId_{kUnsetId};
  std::atomic<uint64_t> rootChannelId_{kUnsetId};
  std::atomic<bool> audioOnly_{false};
  std::atomic<bool> videoOnly_{false};
  std::atomic<int32_t> referenceCount_{0};
  std::atomic<int64_t> sessionId_{-1};
  CQVLPeer server_;
  CQVLPeer self_;
  std::vector<std::unique_ptr<CQVLPeer>> serverList_;
  ChannelInfo info_;  // the record, its media types and the password, under its lock
  std::atomic<uint16_t> ownPort_{0};
  std::atomic<uint64_t> viewerAttribute_{0};
  std::atomic<int32_t> subStreamCount_;
  std::unique_ptr<CWexSocket> serverSocket_;
  CQVLMediaQueue mediaQueue_;
  std::vector<std::unique_ptr<CQVLInStream>> inStreams_;
  std::unique_ptr<CQVLPeerCandidates> candidates_;
  std::unique_ptr<CQVLMemberInfo> memberInfo_;
  std::atomic<int64_t> initialRequestSeq_{0};
  std::atomic<uint64_t> convertedSeq_{0};
  std::atomic<int64_t> requestedVideoTime_{0};
  std::mutex broadcastInfoLock_;  // the test and update of the sequence in one step
  uint32_t lastBroadcastInfoSeq_ = 0;
  std::atomic<bool> keyFrameStart_{false};
  std::atomic<CQVLCaster*> caster_{nullptr};  // built by the broadcast side; null for a viewer; nulled while notices read it
  std::atomic<int32_t> currentUserNum_{-1};
  std::mutex sysNoticeLock_;      // the test and update of the time stamp in one step
  uint64_t lastSysNoticeTime_ = 0;
  std::mutex textLock_;  // holding parent, extension data, id chain, callback
  std::u16string holdingParent_;
  std::vector<uint64_t> channelIdHistory_;
  std::unique_ptr<CWexEvent> stopEvent_;
  CWexEvent unitEvent_{0};  // see UnitEvent; also set with the stop event
  QVL_CHANNEL_CALLBACK callback_ = nullptr;
  void* callbackContext_ = nullptr;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> recastOff_{false};
  std::atomic<int32_t> peerListPeriod_;
  std::atomic<uint32_t> stopReasonSent_{0};
  std::atomic<uint64_t> firstSeq_{0};
  std::atomic<uint64_t> lastSeq_{0};
  std::atomic<uint64_t> startTick_{0};
  const uint64_t creationTick_;
  std::atomic<uint64_t> holdOnTick_{0};
  std::atomic<uint64_t> deletionTick_{0};
  std::atomic<bool> resurrected_{false};
  std::unique_ptr<std::mutex> failedPeerLock_;
  std::vector<std::unique_ptr<CQVLPeer>> failedPeers_;
  std::unique_ptr<CWexThreadManager> threadManager_;
  CQVLStat statistics_;
  std::atomic<uint8_t> startAttempts_{0};
  std::atomic<int> redirectDepth_{0};
  std::unique_ptr<CWexMutex> subChannelLock_;
  std::vector<std::unique_ptr<CQVLChannel>> subChannels_;
  std::vector<std::unique_ptr<CQVLChannel>> retiredSubChannels_;
  int32_t castCount_ = 1;
  int32_t rowCount_ = 1;
  std::atomic<uint32_t> switchingWord_{0};
  std::atomic<bool> switching_{false};
  std::atomic<bool> restorePending_{false};
  std::string extensionData_;
  std::atomic<bool> candidateWait_{true};

  // The viewer's threads and parents; stopped and joined by Stop. The parents are made
  // once, by the first OpenParents, and the viewer's threads read them without a lock:
  // the atomic hands them over whole.
  std::unique_ptr<CQVLPeerParents> parentsOwner_;
  std::atomic<CQVLPeerParents*> parents_{nullptr};
  std::mutex threadsLock_;  // around starting and joining the two threads
  std::unique_ptr<CWexThreadW> gatheringThread_;
  std::unique_ptr<CWexThreadW> peerListThread_;

  std::atomic<ChildRelay*> childRelay_{nullptr};  // set while the gathering thread reads it
  ChannelListJobs* jobs_ = nullptr;

  // --- children view ---
  class ChildrenLink;  // the listener's and the relaying handlers' view of the list
  static void DeleteChildrenLink(ChildrenLink* link);
  std::mutex childrenLock_;  // around starting and stopping the listener and the list
  std::atomic<uint32_t> listenAddress_{0};
  std::atomic<ChildRequestAnswers*> childAnswers_{nullptr};
  std::unique_ptr<ChildRequestAnswers> ownAnswers_;
  std::unique_ptr<CQVLPeerChilds> children_;
  std::unique_ptr<ChildrenLink, void (*)(ChildrenLink*)> childrenLink_{nullptr, &CQVLChannel::DeleteChildrenLink};
  // Destroyed first: the accept thread hands connections to the list.
  std::unique_ptr<CQVLListener> listener_;

  // --- relay admission and self reports view ---
  std::atomic<RelayLinks*> relayLinks_{nullptr};

  // --- gossip and self notice view ---
  std::mutex selfLock_;  // the self entry: the start-up and the notice's answer write it while threads read it
  std::atomic<uint64_t> lastSelfNoticeTick_{0};
  std::atomic<bool> gossipClosing_{false};
  std::mutex gossipThreadsLock_;
  std::unique_ptr<CWexThreadW> selfUpdateThread_;
  std::vector<std::unique_ptr<CWexThreadW>> noticeThreads_;

  // --- parent set view ---
  std::mutex monitorsLock_;  // around starting and joining the sub-stream monitors
  std::unique_ptr<SubStreamRestoreChannel> restorer_;
  std::vector<std::unique_ptr<SubStreamMonitor>> subStreamMonitors_;

  // --- broadcast view ---
  std::unique_ptr<CQVLCaster, CasterDeleter> ownedCaster_;  // caster_ is its plain view
  // Serializes restores of one parent (two sub-channels may quit at once).
  std::mutex restoreLock_;

  // --- switch view ---
  std::atomic<bool> startByTime_{false};
  // Every password text handed out stays until the channel goes.
  std::mutex entryPasswordLock_;
  std::vector<std::unique_ptr<std::string>> entryPasswords_;

  // --- overlay view ---
  std::atomic<int32_t> switchState_{0};
};

}  // namespace qvl
