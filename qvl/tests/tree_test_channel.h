// The channel as the candidate list reads it, as a table of figures the test sets: this
// viewer at 127.0.0.9 (member id 900), its server at 127.0.0.1:3300, channel 77, four
// sub-streams of 2000 + 128 kbps (need 798 with the factor 1.5), rate 30.
#pragma once

#include <optional>

#include "tree/peer_candidates.h"

namespace qvl::testing_tree {

inline constexpr uint64_t kChannelId = 77;

class FakeChannel : public CandidateListChannel {
 public:
  FakeChannel() {
    own.ipv4 = u"127.0.0.9";
    own.port = 5000;
    own.channelId = kChannelId;
    own.peerId = 900;
    server.ipv4 = u"127.0.0.1";
    server.port = 3300;
    server.channelId = kChannelId;
    server.peerId = 0;
  }
  CQVLChannel* Owner() override { return nullptr; }
  uint64_t GetChID() override { return kChannelId; }
  CQVLPeer OwnRecord() override { return own; }
  const CQVLPeer& ServerRecord() override { return server; }
  bool HasOpened() override { return opened; }
  int32_t SequenceRate() override { return rate; }
  int32_t SubStreamCount() override { return 4; }
  uint32_t VideoQuality() override { return 2000; }
  uint32_t AudioQuality() override { return 128; }
  std::optional<int64_t> OwnFirstSeq() override { return own_first; }
  uint64_t ViewerAttribute() override { return 0; }
  uint64_t HoldOnTick() override { return 0; }
  bool IsItTooLate() override { return false; }
  bool IsChild(const CQVLPeer&) override { return false; }
  bool IsConnectedParent(const CQVLPeer&) override { return false; }
  uint8_t SubStreamDepth(int32_t) override { return stream_depth; }
  uint64_t SessionId() override { return 0x1122334455667788ull; }
  bool IsAudioOnly() override { return audio_only; }
  bool IsMeteredNetwork() override { return metered; }

  CQVLPeer own;
  CQVLPeer server;
  bool opened = true;
  int32_t rate = 30;
  std::optional<int64_t> own_first;
  bool audio_only = false;
  bool metered = false;
  uint8_t stream_depth = 128;
};

}  // namespace qvl::testing_tree
