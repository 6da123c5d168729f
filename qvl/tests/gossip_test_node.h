// A node of a gossip test overlay: a real member list (the candidates' table) behind
// the gossip's channel view, neighbours that are other nodes, and what it sent. Node n
// stands at 127.0.0.n, port 5000 + n, session id 1000 + n; its connections deliver to
// each neighbour in turn (the first `count` not excluded, both for children and
// parents, so at most 2 x count), in the form the link uses. Parties that neighbours
// pass on become candidates of its list and are recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "channel/member_gossip.h"
#include "settings/engine_settings.h"
#include "settings/text_codec.h"
#include "tree/candidate_selection.h"
#include "tree_test_channel.h"
#include "wire/message_dispatch.h"

namespace qvl::testing_gossip {

class Node : public GossipChannel {
 public:
  explicit Node(int n) : params(settings), candidates(&view, settings, params) {
    self.ipv4 = UTF8ToWide("127.0.0." + std::to_string(n));
    self.port = static_cast<uint16_t>(5000 + n);
    self.peerId = 1000 + static_cast<uint64_t>(n);
    self.channelId = testing_tree::kChannelId;
    own.peer = {self.ipv4, u"", self.port, self.peerId};
    own.bandwidth = 1000;
    own.time_to_live = 12;
  }

  bool IsStopped() override { return stopped; }
  uint64_t GetChID() override { return testing_tree::kChannelId; }
  uint64_t SessionId() override { return self.peerId; }
  const CQVLSysParam& Params() override { return params; }
  const CQVLPeer& ServerRecord() override { return view.server; }
  bool FileMember(const CQVLMemberInfo& member) override { return candidates.UpdateMember(&member); }
  void OfferCandidate(const CQVLMemberInfo& member, const std::string& introducer) override {
    offered.push_back({member.peer.session_id, AddressText(member.peer.ipv4), introducer});
    candidates.AddMemberCandidate(member);
  }
  CQVLMemberInfo* RefreshOwnMember() override {
    ++own.version;
    return &own;
  }
  uint32_t SubStreamNeedKbps() override {
    return static_cast<uint32_t>(PerStreamNeed(view.VideoQuality(), view.AudioQuality(), settings.GetBwFactor(),
                                               view.SubStreamCount()));
  }
  uint32_t SendToNeighbours(const MemberInfoMessages& messages, int count,
                            const std::vector<const CQVLPeer*>& excluded) override {
    last_excluded.clear();
    for (const CQVLPeer* peer : excluded) last_excluded.push_back(AddressText(peer->ipv4) + ":" + std::to_string(peer->port));
    int sent = 0;
    for (Node* neighbour : neighbours) {
      if (sent == 2 * count) break;
      bool skip = false;
      for (const CQVLPeer* peer : excluded) skip = skip || (peer->IsEqual(neighbour->self) && peer->port == neighbour->self.port);
      if (skip) continue;
      ++sent;
      ++sends;
      neighbour->Receive(plain_links ? messages.plain : messages.ex, *this);
    }
    return kResultOk;
  }

  // What the receiving thread of a connection from `from` does with one message.
  uint32_t Receive(const std::vector<uint8_t>& wire, Node& from) {
    auto header = DecodeHeader(wire);
    DecodeResult decoded = DecodeMessage(*header, std::span<const uint8_t>(wire).subspan(kHeaderSize));
    if (decoded.result != kResultOk) return decoded.result;
    GossipSender sender{&from.self, AddressText(from.self.ipv4), ""};
    if (const auto* plain = std::get_if<MemberInfoBody>(&decoded.message.body)) {
      return process_QVL_MEMBER_INFO(*this, *plain, sender);
    }
    return process_QVL_MEMBER_INFO_EX(*this, std::get<MemberInfoExBody>(decoded.message.body), sender);
  }

  // The filed description of the member with session id `sid`, or null.
  std::unique_ptr<CQVLMemberInfo> Member(uint64_t sid) {
    std::vector<std::unique_ptr<CQVLMemberInfo>> members;
    candidates.GetMemberList(&members);
    for (auto& member : members) {
      if (member->peer.session_id == sid) return std::move(member);
    }
    return nullptr;
  }

  testing_tree::FakeChannel view;
  CQVLSettings settings;
  CQVLSysParam params;
  CQVLPeerCandidates candidates;
  CQVLPeer self;
  CQVLMemberInfo own;
  std::vector<Node*> neighbours;
  bool plain_links = false;
  bool stopped = false;
  int sends = 0;
  std::vector<std::string> last_excluded;
  struct Offer {
    uint64_t session_id;
    std::string ipv4;
    std::string introducer;
    bool operator==(const Offer&) const = default;
  };
  std::vector<Offer> offered;  // parties passed on to this node, as candidates
};

}  // namespace qvl::testing_gossip
