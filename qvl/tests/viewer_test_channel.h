// A viewer channel for the start-up and peer-list tests: real candidates, media queue,
// statistics, stop event and peer-list thread; the parts that belong to other objects
// (in-streams, parents, gathering, listener) are recorded as events in call order.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel_statistics.h"
#include "channel/media_queue.h"
#include "channel/viewer_startup.h"
#include "settings/text_codec.h"
#include "tree/peer_candidates.h"

namespace qvl::testing_viewer {

// Answers the start-up, its retry and the candidates from plain fields, which a test fills before
// OpenViewer and reads afterwards. Calls that would start or open something append a text to
// `events`, so their order can be compared. The peer-list thread really runs on this object, so
// values it shares with the test are atomic or guarded by `lock`, and the destructor has to end it
// before the members go.
class ViewerTestChannel : public ViewerStartupChannel, public StartupRetryChannel, public CandidateListChannel {
 public:
  ViewerTestChannel() {
    self.ipv4 = u"127.0.0.1";
    // Port 0 lets a test see that the start-up filled in the listening port.
    self.port = 0;
  }
  ~ViewerTestChannel() override {
    // The event wakes the peer-list thread, which works on this object, and the wait lets it
    // finish before any member is destroyed. The wait is skipped if the thread was not started.
    stop.Set();
    if (peerListStarted) peerList.Wait(5000);
    candidates.Stop();
  }

  // Both interfaces.
  CQVLChannel* Owner() override { return nullptr; }
  uint64_t GetChID() override { return channelId; }
  uint64_t SessionId() override { return sessionId; }
  int32_t SubStreamCount() override { return subStreams; }
  uint64_t ViewerAttribute() override { return attribute; }

  // The candidates' view.
  CQVLPeer OwnRecord() override { return self; }
  const CQVLPeer& ServerRecord() override { return server; }
  // Follows SetStartTick, so it turns true only when the start-up records a non-zero tick.
  bool HasOpened() override { return startTick != 0; }
  // The distance from the last sequence at which a start without a video time begins: 1000 - 60 =
  // 940.
  int32_t SequenceRate() override { return 60; }
  uint32_t VideoQuality() override { return 2000; }
  uint32_t AudioQuality() override { return 128; }
  std::optional<int64_t> OwnFirstSeq() override { return std::nullopt; }
  uint64_t HoldOnTick() override { return 0; }
  bool IsItTooLate() override { return false; }
  bool IsChild(const CQVLPeer&) override { return false; }
  bool IsConnectedParent(const CQVLPeer&) override { return false; }

  // The peer-list thread's view.
  const CQVLPeer& ServerEntry() override { return server; }
  CQVLPeer SelfEntry() override { return self; }
  int32_t PeerListPeriod() override { return period; }
  void SetPeerListPeriod(int32_t seconds) override { period = seconds; }
  void SetServerSequences(int64_t first, int64_t last) override {
    serverFirst = first;
    serverLast = last;
  }
  int64_t ServerFirstSeq() override { return serverFirst; }
  int64_t ServerLastSeq() override { return serverLast; }
  void HandleAlert(uint32_t code) override {
    std::lock_guard hold(lock);
    alerts.push_back(code);
    // Pushed directly and not through Note(), which would lock the same non-recursive mutex again
    // and hang. One hold also keeps the alert and its event together.
    events.push_back("alert");
  }
  std::vector<uint32_t> Alerts() {
    std::lock_guard hold(lock);
    return alerts;
  }
  CQVLPeerCandidates* Candidates() override { return &candidates; }
  CQVLMediaQueue& MediaQueue() override { return queue; }
  CQVLStat& Statistics() override { return statistics; }
  CWexEvent& StopEvent() override { return stop; }
  bool IsAlreadyStopped() override { return stopped; }
  CWexThreadManager& ThreadManager() override { return threads; }

  // The start-up's view.
  void SetChID(uint64_t id) override { channelId = id; }
  std::vector<uint64_t> ChannelIdHistory() override { return history; }
  void AddChannelIdHistory(uint64_t id) override { history.push_back(id); }
  bool SetViewerAttr(uint64_t value) override {
    // Replaces the whole value, so a caller that adds a bit has to pass the old bits along.
    attribute = value;
    return false;
  }
  std::string Password() override { return password; }
  void SetPassword(const std::string& value) override { password = value; }
  void* CallbackContext() override { return context; }
  QVL_CHANNEL_CALLBACK Callback() override { return callback; }
  void SetCallback(void* c, QVL_CHANNEL_CALLBACK cb) override {
    context = c;
    callback = cb;
  }
  CQVLPeer& EditServerEntry() override { return server; }
  void EditSelfEntry(const std::function<void(CQVLPeer&)>& edit) override { edit(self); }
  ServerTimeouts StartupTimeouts() override { return timeouts; }
  uint32_t NextStartRequest(ViewerStartExBody& body, uint8_t& attempt) override {
    // Hands out the count before raising it: the first start gets 0, the next in a chain 1, until
    // ResetStartAttempts() begins again at 0.
    attempt = attempts++;
    body = ViewerStartExBody{"RZ_CU=viewer", password, 2048, 12000, attribute};
    return 0;
  }
  uint8_t StartAttempts() const override { return attempts; }
  void ResetStartAttempts() override { attempts = 0; }
  uint32_t TakeChannelInfo(wire::ChannelInfoReply&& reply) override {
    sessionId = reply.ids.sessionId;
    rootId = reply.ids.rootChannelId;
    bropt = reply.block.info.get().bropt;
    // An empty address in the reply keeps the loopback address from the constructor.
    if (!reply.ipv4.empty()) self.ipv4 = UTF8ToWide(reply.ipv4);
    Note("info");
    return 0;
  }
  uint64_t Bropt() override { return bropt; }
  void SetSubStreamCount(int32_t count) override { subStreams = count; }
  uint32_t CreateInStreams() override {
    // Reads the count at this moment, so SetSubStreamCount() has to come first for the event to
    // show the right number.
    Note("in-streams " + std::to_string(subStreams));
    return 0;
  }
  int64_t RequestedVideoTime() override { return videoTime; }
  // Ignores the time it is given; a test chooses the outcome through `convertedSeq`, where 0 means
  // that nothing was found.
  int64_t ConvertVideoTimeToSeq(int64_t) override { return convertedSeq; }
  int64_t InitialRequestSequence() override { return initialSeq; }
  void SetInitialRequestSequence(int64_t sequence) override { initialSeq = sequence; }
  // Records the call without starting the real candidates.
  void StartCandidates() override { Note("candidates"); }
  void AddNotifiedPeer(const CQVLPeer& peer) override {
    failed.push_back(peer.ToString());
    everFailed.push_back(peer.ToString());
  }
  void ClearFailedPeers() override { failed.clear(); }
  uint32_t OpenParents(const std::vector<std::unique_ptr<CQVLPeer>>& chosen, int64_t initial) override {
    std::lock_guard hold(lock);
    // Keeps the parents of the latest opening, one text per sub-stream in order. Texts are stored
    // because the peers belong to the caller and may be gone when the test looks.
    parents.clear();
    for (const auto& peer : chosen) parents.push_back(peer->ToString());
    parentsFrom = initial;
    events.push_back("parents");
    return parentsResult;
  }
  // The start-up's retry: the sub-streams without a parent, answered from `missing` in
  // turn (then none); the candidates `retryOffer` each attempt; what it opened.
  StartupRetryChannel* Retry() override { return this; }
  void StartParentSet() override { Note("parent set"); }
  std::vector<int32_t> StreamsWithoutParent() override {
    std::lock_guard hold(lock);
    // Each call uses up one entry. With {{1, 3}, {}} the first call gives streams 1 and 3, the
    // second none, and later calls none as well.
    if (missing.empty()) return {};
    std::vector<int32_t> next = missing.front();
    missing.erase(missing.begin());
    return next;
  }
  int64_t QueueGapSeconds() override { return queueGapSeconds; }
  uint8_t StartupMaxDepth() override { return 0; }
  std::vector<std::unique_ptr<CQVLPeer>> RetryCandidates(int64_t from, int32_t queue_seconds, int32_t mode, int32_t,
                                                         int32_t) override {
    std::lock_guard hold(lock);
    retryModes.push_back(mode);
    retryQueueSeconds.push_back(queue_seconds);
    retryFrom = from;
    std::vector<std::unique_ptr<CQVLPeer>> out;
    // The caller owns what it gets, so each attempt receives fresh copies. With an empty offer the
    // result is empty, and the start-up turns to the server itself.
    for (const CQVLPeer& peer : retryOffer) out.push_back(std::make_unique<CQVLPeer>(peer));
    return out;
  }
  uint32_t OpenStreamsFrom(const std::vector<int32_t>& streams, const std::vector<const CQVLPeer*>& to,
                           int64_t) override {
    std::lock_guard hold(lock);
    // Stream i is paired with to[i], so `to` must be at least as long as `streams` and hold no
    // null; stream 1 to a peer gives "1>" and that peer's text.
    for (size_t i = 0; i < streams.size(); ++i) retried.push_back(std::to_string(streams[i]) + ">" + to[i]->ToString());
    return retryResult;
  }

  uint32_t StartGatheringThread() override {
    Note("gathering");
    return gatheringResult;
  }
  uint32_t StartPeerListThread() override {
    // Noted before the start so that an alert from the new thread cannot come ahead of it in the
    // events.
    Note("peer-list");
    // The qualification is needed: inside the class the plain name finds this member and hides the
    // free function.
    uint32_t result = qvl::StartPeerListThread(this, peerList);
    peerListStarted = result == 0;
    return result;
  }
  uint32_t StartSelfUpdateThread() override {
    Note("self-update");
    return 0;
  }
  void StartServing(bool relay) override { Note(relay ? "serving relay" : "serving"); }
  void ClearStatistics() override { Note("clear statistics"); }
  void SelfNotify(bool force) override { Note(force ? "self notice" : "self notice (not forced)"); }
  uint32_t LastError() override { return lastError; }
  void SetStartTick(uint64_t ms) override { startTick = ms; }
  uint16_t ListeningPort() override { return 12000; }
  void StopPeerContainers() override {
    Note("stop containers");
    // Stops the real candidates, and the destructor does so again, so a second stop has to be
    // harmless.
    candidates.Stop();
  }

  void Note(const std::string& event) {
    std::lock_guard hold(lock);
    events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard hold(lock);
    return events;
  }

  // Guards the recorded vectors that methods fill under it. Tests read several of them without it,
  // which relies on OpenViewer having returned.
  std::mutex lock;
  std::vector<std::string> events;
  uint64_t channelId = 0;
  uint64_t sessionId = 0;
  uint64_t rootId = 0;
  uint64_t attribute = 0;
  uint64_t bropt = 0;
  int32_t subStreams = 0;
  std::string password;
  void* context = nullptr;
  QVL_CHANNEL_CALLBACK callback = nullptr;
  std::vector<uint64_t> history;
  uint8_t attempts = 0;
  ServerTimeouts timeouts{3000, 3000, 3000};
  // Atomic because the peer-list thread uses it too. An hour keeps periodic requests out of the
  // tests' message counts.
  std::atomic<int32_t> period{3600};
  std::atomic<int64_t> serverFirst{0};
  std::atomic<int64_t> serverLast{0};
  std::vector<uint32_t> alerts;
  int64_t videoTime = 0;
  int64_t convertedSeq = 0;
  int64_t initialSeq = 0;
  std::vector<std::string> failed;
  std::vector<std::string> everFailed;  // not emptied at the start-up's end
  std::vector<std::vector<int32_t>> missing;
  std::vector<CQVLPeer> retryOffer;
  std::vector<int32_t> retryModes;
  std::vector<int32_t> retryQueueSeconds;
  int64_t retryFrom = 0;
  int64_t queueGapSeconds = 0;
  std::vector<std::string> retried;  // "<stream>><parent>"
  // Stays a failure even in cases that end well: the start-up judges an attempt by
  // StreamsWithoutParent(), not by this code.
  uint32_t retryResult = 0xE0000701;
  std::vector<std::string> parents;
  int64_t parentsFrom = 0;
  uint32_t parentsResult = 0;
  uint32_t gatheringResult = 0;
  uint32_t lastError = 0;
  std::atomic<uint64_t> startTick{0};
  // Atomic because a test sets it from a second thread while OpenViewer is waiting.
  std::atomic<bool> stopped{false};
  CQVLPeer server;
  CQVLPeer self;
  CQVLMediaQueue queue;
  CQVLStat statistics;
  CWexEvent stop{1};
  CWexThreadManager threads;
  CWexThreadW peerList;
  bool peerListStarted = false;
  // Declared last because it receives `this`: the members above exist before it is built and
  // outlive it on destruction.
  CQVLPeerCandidates candidates{this};
};

}  // namespace qvl::testing_viewer
