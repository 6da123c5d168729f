// The member gossip's view of its channel: the member list the descriptions are filed
// in, the candidates a neighbour introduces (capped per neighbour), the node's own
// description and the neighbours the descriptions go to. Owned by the channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "channel/member_gossip.h"
#include "tree/query_limits.h"

namespace qvl {

class CQVLChannel::GossipView final : public GossipChannel {
 public:
  explicit GossipView(CQVLChannel& channel) : channel_(channel), introductions_(channel.clock_) {}

  bool IsStopped() override { return channel_.stopped(); }
  uint64_t GetChID() override { return channel_.GetChID(); }
  uint64_t SessionId() override { return channel_.SessionId(); }
  const CQVLSysParam& Params() override { return *channel_.params_; }
  const CQVLPeer& ServerRecord() override { return channel_.server_; }
  bool FileMember(const CQVLMemberInfo& member) override;
  void OfferCandidate(const CQVLMemberInfo& member, const std::string& introducer) override;
  CQVLMemberInfo* RefreshOwnMember() override;
  uint32_t SubStreamNeedKbps() override;
  uint32_t SendToNeighbours(const MemberInfoMessages& messages, int count,
                            const std::vector<const CQVLPeer*>& excluded) override;

 private:
  CQVLChannel& channel_;
  // What each neighbour's gossip may introduce as candidates.
  QueryLimits introductions_;
};

}  // namespace qvl
