// The parent links' and the parent set's view of their channel: what a link asks of the
// channel it feeds (its ids, figures and the candidates' estimates), the messages it does
// not handle itself, and the candidates a failed link drops. Owned by the channel.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "channel/channel.h"
#include "tree/peer_parent.h"
#include "tree/peer_parents.h"

namespace qvl {

// Each call is passed on to the channel at the moment it is made, and the view stores no figures
// of its own, so an answer is as fresh as the channel's own. Being nested in the channel class, it
// can read the channel's private members without the channel opening them to links. One object
// serves both interfaces, and the parts that may be absent, the candidates and the parent set, are
// tested before use.
class CQVLChannel::ParentsView final : public ParentLinkChannel, public ParentSetChannel {
 public:
  // Only a reference is kept, so the channel must outlive the view.
  explicit ParentsView(CQVLChannel& channel) : channel_(channel) {}

  // ParentLinkChannel.
  int32_t SubStreamCount() override { return channel_.SubStreamCount(); }
  uint32_t P2PMode() override { return channel_.P2PMode(); }
  uint32_t OpMode() override { return channel_.settings_->GetOpMode(); }
  const CQVLSysParam& Params() override { return *channel_.params_; }
  bool IsStopped() override { return channel_.stopped(); }
  uint64_t GetChID() override { return channel_.GetChID(); }
  uint64_t SessionId() override { return channel_.SessionId(); }
  uint8_t ProtocolVersion() override { return kProtocolVersion; }
  const CQVLPeer& ServerRecord() override { return channel_.server_; }
  bool IsAudioOnly() override { return channel_.IsAudioOnly(); }
  bool IsVideoOnly() override { return channel_.IsVideoOnly(); }
  // A start tick of 0 means not started yet; OpenTick returns the same field, so it is 0 for as
  // long as this is true.
  bool IsStarting() override { return channel_.startTick_.load() == 0; }
  uint32_t VideoQuality() override { return channel_.VideoQuality(); }
  uint32_t AudioQuality() override { return channel_.AudioQuality(); }
  bool IsItTooLate() override { return channel_.IsItTooLate(); }
  uint64_t OpenTick() override { return channel_.startTick_.load(); }
  int64_t VideoQueueGap() override { return channel_.mediaQueue_.GetQueueTimeGap(1); }
  uint64_t HoldOnTick() override { return channel_.HoldOnTick(); }
  int32_t ChildrenServingStreamCount() override { return channel_.ChildrenServingStreamCount(); }
  int32_t MediaQualityKbps() override { return static_cast<int32_t>(VideoQuality() + AudioQuality()); }
  float BwFactor() override { return channel_.settings_->GetBwFactor(); }
  // Without candidates there is no estimate to correct and the delta is dropped.
  void CalibrateParentBW(const CQVLPeer& parent, int32_t delta_kbps) override {
    if (channel_.candidates_) channel_.candidates_->CalibrateBW(parent, delta_kbps);
  }
  // -1 means there are no candidates to ask, which a caller can tell from a parent with 0 left.
  int32_t ParentRemainingBW(const CQVLPeer& parent) override {
    return channel_.candidates_ ? channel_.candidates_->RemainingBW(parent) : -1;
  }
  std::u16string SelectAddress(const std::u16string& ipv4, const std::u16string& ipv6) override {
    return channel_.SelectAddress(ipv4, ipv6);
  }
  // The atomic pointer is loaded once, so the null test and the call use the same value. With no
  // parent set the answer is true, as if the index were already established.
  bool IsAlreadyEstablished(int index) override {
    CQVLPeerParents* parents = channel_.parents_.load();
    return parents == nullptr || parents->IsAlreadyEstablished(index);
  }
  uint32_t ProcessParentMessage(CQVLPeerParent& link, const DecodedMessage& message,
                                std::span<const uint8_t> body) override {
    return channel_.ProcessParentMessage(link, message, body);
  }
  uint32_t LastError() override { return channel_.LastError(); }
  void ParentDropped(CQVLPeerParent& link, uint32_t result) override { channel_.ParentDropped(link, result); }

  // ParentSetChannel.
  int64_t InitialRequestSequence() override { return channel_.InitialRequestSequence(); }
  void ForgetCandidate(const CQVLPeer& peer) override {
    if (channel_.candidates_) channel_.candidates_->RemoveCandidate(&peer);
  }
  bool ResurrectedFlag() override { return channel_.Resurrected(); }
  void ClearResurrectedFlag() override { channel_.ClearResurrected(); }

 private:
  CQVLChannel& channel_;
};

}  // namespace qvl
