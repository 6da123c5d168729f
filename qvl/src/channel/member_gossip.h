// The gossip of member information: every node files the descriptions its neighbours
// send of themselves into its member list and passes a new or newer one on to a few
// random neighbours with its time to live lowered by one. A description that arrives
// with the full time to live comes straight from the member, so its address becomes the
// one the connection really has, never the one it claims. One that arrives with less
// was passed on: what it says of a third party is a claim, so the party becomes a
// candidate to probe (within what the neighbour may introduce), not a member, and is
// passed on no further. Every self-update period a node that can relay a sub-stream
// sends its own description. The member list (the candidates' table, at most
// QVL_MAX_MEMBER_LIST entries) bounds what gossip can create; the channel's neighbours
// carry the messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/member_info.h"
#include "settings/system_parameters.h"
#include "tree/peer.h"
#include "wire/member_info_messages.h"

namespace qvl {

// The connection a description came on.
struct GossipSender {
  const CQVLPeer* peer = nullptr;  // the parent or child at the other end
  // The connection's real remote address (one of the two, by family); both empty when
  // it could not be told.
  std::string connection_ipv4;
  std::string connection_ipv6;
};
// The sender as the socket of its connection tells it (an IPv4 peer reached over a
// dual-stack socket counts as IPv4).
GossipSender SenderOfConnection(const CQVLPeer& peer, int socket);
inline bool IsMemberInfo(uint16_t code) {
  return code == QvlMsg::QVL_MEMBER_INFO || code == QvlMsg::QVL_MEMBER_INFO_EX;
}

// Both forms of one description, header and body each: a neighbour gets the form its
// connection uses.
struct MemberInfoMessages {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> ex;
};

// What the gossip needs of its channel.
class GossipChannel {
 public:
  virtual ~GossipChannel() = default;
  virtual bool IsStopped() = 0;
  virtual uint64_t GetChID() = 0;
  virtual uint64_t SessionId() = 0;
  virtual const CQVLSysParam& Params() = 0;
  virtual const CQVLPeer& ServerRecord() = 0;
  // Files a description in the member list; true when it was new or newer than the one
  // filed (then it travels on). False without a member list.
  virtual bool FileMember(const CQVLMemberInfo& member) = 0;
  // A party a neighbour (its connection address `introducer`) passed on: offered to the
  // candidates, to be probed, when the neighbour has not introduced too many lately.
  virtual void OfferCandidate(const CQVLMemberInfo& member, const std::string& introducer) = 0;
  // This node's own description, refreshed now; null when the channel has none.
  virtual CQVLMemberInfo* RefreshOwnMember() = 0;
  // The upload (kbps) one relayed sub-stream takes.
  virtual uint32_t SubStreamNeedKbps() = 0;
  // Sends to `count` randomly chosen children and as many randomly chosen parents, none
  // of them one of `excluded` (same address and port); each gets the form its
  // connection uses.
  virtual uint32_t SendToNeighbours(const MemberInfoMessages& messages, int count,
                                    const std::vector<const CQVLPeer*>& excluded) = 0;
};

// The bodies of a description and back. The plain form carries the low bits and the
// IPv4 address (0 for a text that is no IPv4 literal); reading it back gives the
// dotted text. An address read from either form is kept only when it is a numeric
// literal of its family that a peer can have (not unspecified, broadcast or multicast).
MemberInfoBody PlainBodyOf(const CQVLMemberInfo& member);
MemberInfoExBody ExBodyOf(const CQVLMemberInfo& member);
void ReadMember(const MemberInfoBody& body, CQVLMemberInfo& member);
void ReadMember(const MemberInfoExBody& body, CQVLMemberInfo& member);
// Both messages under `chid`.
uint32_t BuildMemberInfoMessages(uint64_t chid, CQVLMemberInfo& member, MemberInfoMessages& out);

// A description from a neighbour. A time to live above the default counts as the
// default (a description never gains hops); below it, the described party is only
// offered as a candidate. Dropped: on a stopped channel, a description of this node
// itself, a first-hop description whose connection address is unknown, and one without
// any address left.
uint32_t process_QVL_MEMBER_INFO(GossipChannel& channel, const MemberInfoBody& body, const GossipSender& sender);
uint32_t process_QVL_MEMBER_INFO_EX(GossipChannel& channel, const MemberInfoExBody& body,
                                    const GossipSender& sender);

// Files `member` and, when it was new or newer and its time to live stays above 0 once
// lowered, passes it on to neighbours other than the server, the member and `sender`.
void UpdateMember(GossipChannel& channel, CQVLMemberInfo& member, const CQVLPeer* sender);
// Sends this node's own description, unless it cannot relay one sub-stream.
void SelfUpdate(GossipChannel& channel);

}  // namespace qvl
