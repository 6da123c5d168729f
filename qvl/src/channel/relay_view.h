// The serving side's view of its channel as a relay: what the admission of a child and
// the answers to probes, monitors and member-list queries read. Owned by the channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admission/child_admission.h"
#include "channel/channel.h"

namespace qvl {

// Being nested in CQVLChannel, the view has a member's access and reads the channel's fields
// directly. Simple queries are forwarded inline, and those that combine several sources or handle
// an absent one are in the .cpp.
class CQVLChannel::RelayView final : public AdmissionChannel {
 public:
  // Keeps a reference only, so the channel must outlive the view.
  explicit RelayView(CQVLChannel& channel) : channel_(channel) {}

  bool IsAlreadyStopped() override { return channel_.stopped(); }
  uint64_t GetChID() override { return channel_.GetChID(); }
  uint64_t SessionId() override { return channel_.SessionId(); }
  // A build-wide constant, unlike the neighbouring answers, which come from the channel.
  uint8_t ProtocolVersion() override { return kProtocolVersion; }

  bool HasPeerContainers() override;
  bool IsParent(const CQVLPeer& peer) override;
  bool IsChild(const CQVLPeer& peer) override { return channel_.IsChild(peer); }
  size_t ChildrenAt(const std::string& address) override;
  bool IsAudioOnly() override { return channel_.IsAudioOnly(); }
  bool IsVideoOnly() override { return channel_.IsVideoOnly(); }
  bool IsBWAvailable() override;
  // A return of 0 means that the sequence was written; ProbeState depends on the same convention
  // when it reads the queue.
  uint32_t QueueFirstSeq(int64_t* sequence) override { return channel_.mediaQueue_.GetFirstSeq(sequence); }
  uint32_t QueueFinalSeq(int64_t* sequence) override { return channel_.mediaQueue_.GetFinalSeq(sequence); }
  int32_t SequenceRate() override { return channel_.SequenceRate(); }
  uint32_t P2PMode() override { return channel_.P2PMode(); }
  // The returned peers belong to the caller, and an empty list means there is no alternative to
  // offer.
  std::vector<std::unique_ptr<CQVLPeer>> RedirectAlternatives(int64_t sequence, uint32_t queue_seconds,
                                                              const CQVLPeer& requester, int32_t max_count) override;

  InfoState ProbeState() override;
  int32_t ProbePayloadParam() override;
  std::vector<std::unique_ptr<CQVLMemberInfo>> MemberList() override;
  std::string ServerEntryText() override { return channel_.server_.ToString(); }
  std::vector<ParentStatusRow> ParentStatusRows() override;
  bool ChildStatusRows(std::vector<ChildStatusRow>& out) override;

 private:
  CQVLChannel& channel_;
};

}  // namespace qvl
