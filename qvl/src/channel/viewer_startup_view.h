// The viewer start-up's view of its channel, and the peer-list thread's: the ids, the
// host's callback and password, the server and self entries, the channel information,
// the in-streams, the parents and the threads the start-up starts. It only forwards to
// the channel. Owned by the channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "channel/viewer_startup.h"

namespace qvl {

// One object serves both the peer-list thread and the start-up, because ViewerStartupChannel
// derives from PeerListChannel. It keeps no state besides the channel reference, so answers come
// from the channel at the moment of the call and nothing here can go stale. StartupTimeouts is not
// overridden, so the interface's three long time-outs apply.
class CQVLChannel::ViewerStartupView final : public ViewerStartupChannel {
 public:
  // The reference must stay valid for the whole life of the view; the channel owns the view, which
  // gives that order.
  explicit ViewerStartupView(CQVLChannel& channel) : channel_(channel) {}

  // PeerListChannel.
  CQVLChannel* Owner() override { return channel_.Owner(); }
  uint64_t GetChID() override { return channel_.GetChID(); }
  uint64_t SessionId() override { return channel_.SessionId(); }
  uint8_t ProtocolVersion() override { return channel_.ProtocolVersion(); }
  const CQVLPeer& ServerEntry() override { return channel_.ServerEntry(); }
  // Returned by value: the caller gets a snapshot, and changing it does not reach the channel.
  // Changes go through EditSelfEntry. ServerEntry, by contrast, hands out a reference.
  CQVLPeer SelfEntry() override { return channel_.SelfEntry(); }
  int32_t PeerListPeriod() override { return channel_.PeerListPeriod(); }
  void SetPeerListPeriod(int32_t seconds) override { channel_.SetPeerListPeriod(seconds); }
  void SetServerSequences(int64_t first, int64_t last) override { channel_.SetServerSequences(first, last); }
  int64_t ServerFirstSeq() override { return channel_.ServerFirstSeq(); }
  int64_t ServerLastSeq() override { return channel_.ServerLastSeq(); }
  void HandleAlert(uint32_t code) override { channel_.HandleAlert(code); }
  CQVLPeerCandidates* Candidates() override { return channel_.Candidates(); }
  CQVLMediaQueue& MediaQueue() override { return channel_.MediaQueue(); }
  CQVLStat& Statistics() override { return channel_.Statistics(); }
  CWexEvent& StopEvent() override { return channel_.StopEvent(); }
  bool IsAlreadyStopped() override { return channel_.IsAlreadyStopped(); }
  CWexThreadManager& ThreadManager() override { return channel_.ThreadManager(); }

  // ViewerStartupChannel.
  void SetChID(uint64_t channel_id) override { channel_.SetChannelIds(channel_id); }
  // A copy of the list, so a caller can walk it while AddChannelIdHistory adds to the channel's
  // own.
  std::vector<uint64_t> ChannelIdHistory() override { return channel_.ChannelIdHistory(); }
  void AddChannelIdHistory(uint64_t channel_id) override { channel_.AddChannelIdHistory(channel_id); }
  uint64_t ViewerAttribute() override { return channel_.ViewerAttribute(); }
  bool SetViewerAttr(uint64_t attribute) override { return channel_.SetViewerAttr(attribute); }
  std::string Password() override { return channel_.Password(); }
  void SetPassword(const std::string& password) override { channel_.SetPassword(password); }
  void* CallbackContext() override { return channel_.HostCallbackContext(); }
  QVL_CHANNEL_CALLBACK Callback() override { return channel_.HostCallback(); }
  void SetCallback(void* context, QVL_CHANNEL_CALLBACK callback) override {
    // The argument order differs: the interface takes the context first, the channel takes the
    // callback first.
    channel_.SetHostCallback(callback, context);
  }
  CQVLPeer& EditServerEntry() override { return channel_.EditServerEntry(); }
  // The edit is passed in as a function instead of a reference being handed out, so the channel
  // can hold its lock around the whole change.
  void EditSelfEntry(const std::function<void(CQVLPeer&)>& edit) override { channel_.EditSelfEntry(edit); }
  // Both parameters are outputs for the caller to put in its message. They are meaningful only
  // when the result is 0.
  uint32_t NextStartRequest(ViewerStartExBody& body, uint8_t& attempt) override {
    return channel_.NextStartRequest(body, attempt);
  }
  uint8_t StartAttempts() const override { return channel_.StartAttempts(); }
  void ResetStartAttempts() override { channel_.ResetStartAttempts(); }
  uint32_t TakeChannelInfo(wire::ChannelInfoReply&& reply) override {
    // Inside the function the named parameter is an lvalue, so it needs std::move again to be
    // passed on as an rvalue. The caller must not rely on the reply's contents afterwards.
    return channel_.TakeChannelInfo(std::move(reply));
  }
  uint64_t Bropt() override { return channel_.Bropt(); }
  int32_t SubStreamCount() override { return channel_.SubStreamCount(); }
  void SetSubStreamCount(int32_t count) override { channel_.SetSubStreamCount(count); }
  uint32_t CreateInStreams() override { return channel_.CreateInStreams(); }
  int64_t RequestedVideoTime() override { return channel_.RequestedVideoTime(); }
  int64_t ConvertVideoTimeToSeq(int64_t video_time) override { return channel_.ConvertVideoTimeToSeq(video_time); }
  int64_t InitialRequestSequence() override { return channel_.InitialRequestSequence(); }
  void SetInitialRequestSequence(int64_t sequence) override { channel_.SetInitialRequestSequence(sequence); }
  void StartCandidates() override { channel_.StartCandidates(); }
  // The channel takes a pointer, the interface a reference, so the pointer passed here is never
  // null.
  void AddNotifiedPeer(const CQVLPeer& peer) override { channel_.AddNotifiedPeer(&peer); }
  // The interface's failed peers are the channel's notified peers, the ones AddNotifiedPeer adds
  // to.
  void ClearFailedPeers() override { channel_.ClearNotifiedPeers(); }
  // The candidates stay owned by the caller: through the const vector the channel can read the
  // peers but cannot move the pointers out.
  uint32_t OpenParents(const std::vector<std::unique_ptr<CQVLPeer>>& chosen, int64_t initial_seq) override {
    return channel_.OpenParents(chosen, initial_seq);
  }
  // Defined in the .cpp file, where the retry view's header is included; this keeps that header
  // out of here.
  StartupRetryChannel* Retry() override;
  uint32_t StartGatheringThread() override { return channel_.StartGatheringThread(); }
  uint32_t StartPeerListThread() override { return channel_.StartPeerListThread(); }
  uint32_t StartSelfUpdateThread() override { return channel_.StartSelfUpdateThread(); }
  // Returns nothing, unlike the three thread starts above, because a failure here does not fail
  // the start-up.
  void StartServing(bool relay) override { channel_.StartChildren(relay); }
  void ClearStatistics() override { channel_.ClearStatistics(); }
  void SelfNotify(bool force) override { channel_.SelfNotify(force); }
  uint32_t LastError() override { return channel_.LastError(); }
  void SetStartTick(uint64_t ms) override { channel_.SetStartTick(ms); }
  uint16_t ListeningPort() override { return channel_.ListeningPort(); }
  void StopPeerContainers() override { channel_.StopPeerContainers(); }

 private:
  // Not owned, and as a reference it cannot be pointed at another channel later.
  CQVLChannel& channel_;
};

}  // namespace qvl
