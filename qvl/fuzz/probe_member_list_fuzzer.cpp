// What a probed peer and a member-list peer send back, taken as the prober and the
// member-list exchange take it: the probe answer's body into a candidate's figures, and a
// member-list reply's entries into peers offered to a candidate list. The first byte picks
// the reply (probe answer, member list, member list _EX).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tree/peer_candidates.h"
#include "wire/message_dispatch.h"

namespace {

class Channel : public qvl::CandidateListChannel {
 public:
  Channel() {
    own.ipv4 = u"127.0.0.9";
    own.channelId = 1;
    own.peerId = 2;
    server.ipv4 = u"127.0.0.1";
    server.channelId = 1;
    server.peerId = 0;
  }
  qvl::CQVLChannel* Owner() override { return nullptr; }
  uint64_t GetChID() override { return 1; }
  qvl::CQVLPeer OwnRecord() override { return own; }
  const qvl::CQVLPeer& ServerRecord() override { return server; }
  bool HasOpened() override { return false; }
  int32_t SequenceRate() override { return 30; }
  int32_t SubStreamCount() override { return 4; }
  uint32_t VideoQuality() override { return 2000; }
  uint32_t AudioQuality() override { return 128; }
  std::optional<int64_t> OwnFirstSeq() override { return std::nullopt; }
  uint64_t ViewerAttribute() override { return 0; }
  uint64_t HoldOnTick() override { return 0; }
  bool IsItTooLate() override { return false; }
  bool IsChild(const qvl::CQVLPeer&) override { return false; }
  bool IsConnectedParent(const qvl::CQVLPeer&) override { return false; }
  qvl::CQVLPeer own;
  qvl::CQVLPeer server;
};

constexpr uint16_t kCodes[] = {qvl::QvlMsg::QVL_INFO_RES, qvl::QvlMsg::QVL_MEMBER_LIST_RES, qvl::QvlMsg::QVL_MEMBER_LIST_RES_EX};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint16_t code = kCodes[data[0] % 3];
  size_t length = size - 1;
  if (length > qvl::kPayloadLimit) return 0;
  // The body in an allocation of exactly its size, so that any read past it is caught.
  std::unique_ptr<uint8_t[]> body(new uint8_t[length == 0 ? 1 : length]);
  if (length > 0) std::memcpy(body.get(), data + 1, length);
  qvl::QVL_MSG_HEADER header = qvl::MakeHeader(code, 1, static_cast<uint32_t>(length));
  qvl::DecodeResult decoded = qvl::DecodeMessage(header, std::span<const uint8_t>(body.get(), length));
  if (decoded.result != 0) return 0;

  static Channel channel;
  if (const auto* answer = std::get_if<qvl::InfoResBody>(&decoded.message.body)) {
    qvl::CQVLPeer peer;
    peer.ipv4 = u"127.0.0.2";
    qvl::CQVLPeerCandidate candidate(peer);
    candidate.infoFlags = qvl::kInfoFlagPayload;
    candidate.ProcessInfoRes(*answer);
    candidate.ActionUpdate(0.001);
    if (candidate.curBW < 0 || candidate.curBW > qvl::CQVLPeerCandidate::kMaxCurBW) __builtin_trap();
    return 0;
  }
  std::vector<std::unique_ptr<qvl::CQVLPeer>> peers;
  if (const auto* plain = std::get_if<qvl::MemberListResBody>(&decoded.message.body)) {
    peers = qvl::MemberListPeers(*plain, nullptr, 1);
  } else if (const auto* ex = std::get_if<qvl::MemberListResExBody>(&decoded.message.body)) {
    peers = qvl::MemberListPeers(*ex, nullptr, 1);
  }
  qvl::CQVLPeerCandidates list(&channel);
  std::vector<const qvl::CQVLPeer*> offered;
  for (const auto& peer : peers) offered.push_back(peer.get());
  list.AddCandidates(offered);
  // At most three times the list limit while the channel opens, however many entries came.
  if (list.CandidateCount() > 45) __builtin_trap();
  return 0;
}
