/*
 * Turns received member descriptions into filings or candidate offers, and builds and sends the
 * descriptions that leave this node. Both process functions run Refusal, ReadMember and
 * TakeTimeToLive, settle the address and end in TakeReceived, which hands a first-hop description
 * to UpdateMember and a passed-on one to OfferCandidate. UpdateMember and SelfUpdate both encode
 * through BuildMemberInfoMessages and leave through SendToNeighbours. Nothing is remembered here
 * between calls; lasting state is reached through the GossipChannel argument. TakeTimeToLive has
 * to follow ReadMember, which writes the raw time to live into the same field.
 */
#include "channel/member_gossip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

// Accepts the unspecified address and multicast too, unlike IsReachableLiteral, since it checks
// text that a socket reported rather than a claim in a message. The buffer has the size of an IPv6
// address, the larger of the two results inet_pton can write.
bool IsLiteral(int family, const std::string& text) {
  if (text.empty()) return false;
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family, text.c_str(), address) == 1;
}

// A claimed address a node could connect to: a numeric literal of `family` that is not
// unspecified, broadcast or multicast.
bool IsReachableLiteral(int family, const std::string& text) {
  if (family == AF_INET) {
    in_addr address{};
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    const uint32_t host = ntohl(address.s_addr);
    // Host order puts the first octet on top, so the shift leaves its upper four bits: a first
    // octet of 224 to 239 gives 0xE and is refused as multicast, while 192 gives 0xC and passes.
    return host != 0 && host != 0xFFFFFFFFu && (host >> 28) != 0xE;
  }
  in6_addr address{};
  if (text.empty() || inet_pton(AF_INET6, text.c_str(), &address) != 1) return false;
  return !IN6_IS_ADDR_UNSPECIFIED(&address) && !IN6_IS_ADDR_MULTICAST(&address);
}

// The text when it is such an address, else nothing: an address a neighbour passes on
// is a claim, and only a number a peer can have is taken.
std::u16string LiteralOrEmpty(int family, const std::string& text) {
  return IsReachableLiteral(family, text) ? UTF8ToWide(text) : std::u16string();
}

void LogMember(CQVLMemberInfo& member, size_t body_length) {
  WEX_LOG_DEBUG("member_info[%s,(%u,%u)]bw=%u,members=%u,bm=[%lld,%lld],depth=%d,attr=%016llX,isp=%d,bodyLen=%d",
                member.ToString().c_str(), member.version, member.time_to_live, member.bandwidth,
                member.members, static_cast<long long>(member.buffer_map_first),
                static_cast<long long>(member.buffer_map_last), static_cast<int>(member.depth),
                static_cast<unsigned long long>(member.attribute), static_cast<int>(member.isp_index),
                static_cast<int>(body_length));
}

// Gives SendToNeighbours a record to compare by address and port, so that a description is not
// sent back to the member it describes.
CQVLPeer PeerOfMember(const CQVLMemberInfo& member) {
  CQVLPeer peer;
  peer.ipv4 = member.peer.ipv4;
  peer.ipv6 = member.peer.ipv6;
  peer.port = member.peer.port;
  peer.peerId = member.peer.session_id;
  return peer;
}

// A negative parameter becomes 0. Cast directly, -1 would turn into 4294967295 and TakeTimeToLive
// would then cap nothing.
uint32_t DefaultTimeToLive(GossipChannel& channel) {
  int64_t ttl = channel.Params().Get(SysParam::QVL_MEMBER_INFO_DEFAULT_TTL);
  return ttl < 0 ? 0 : static_cast<uint32_t>(ttl);
}

// SendToNeighbours applies the count once to children and once to parents, hence the halving: a
// parameter of 6 gives 3 of each, and 5 gives 2 of each.
int TargetCount(GossipChannel& channel) {
  return static_cast<int>(channel.Params().Get(SysParam::QVL_MEMBER_INFO_RANDOM_TARGET_NUM) / 2);
}

// The neighbour's own address, as its connection has it.
std::string IntroducerOf(const GossipSender& sender) {
  // The peer record is asked only when the socket gave neither text. Refusal has already ruled out
  // a null peer by then.
  if (!sender.connection_ipv4.empty()) return sender.connection_ipv4;
  if (!sender.connection_ipv6.empty()) return sender.connection_ipv6;
  return ConnectionAddress(*sender.peer);
}

// What both handlers do once the member's address is settled: a first-hop description
// is filed (and passed on), a passed-on one only offers its party as a candidate.
uint32_t TakeReceived(GossipChannel& channel, CQVLMemberInfo& member, const GossipSender& sender, size_t body_length,
                      bool first_hop) {
  LogMember(member, body_length);
  // A dropped description still returns kResultOk, so the caller sees no failure for a message
  // that was merely of no use.
  if (member.peer.ipv4.empty() && member.peer.ipv6.empty()) {
    WEX_LOG_ERROR("error:no address(%s)", member.ToString().c_str());
    return kResultOk;
  }
  // A node's own description can come back through its neighbours; without this test the node
  // would file itself or become its own candidate.
  if (member.peer.session_id == channel.SessionId()) {
    WEX_LOG_ERROR("error:it's my info(%s)", member.ToString().c_str());
    return kResultOk;
  }
  if (first_hop) {
    UpdateMember(channel, member, sender.peer);
  } else if (!channel.IsStopped()) {
    channel.OfferCandidate(member, IntroducerOf(sender));
  }
  return kResultOk;
}

// The time to live as this node takes it, and whether the description is first-hop.
bool TakeTimeToLive(GossipChannel& channel, uint32_t received, CQVLMemberInfo& member) {
  // With a default of 12, a received 12 or 20 becomes 12 and counts as first-hop, while 11 stays
  // 11 and counts as passed on. UpdateMember lowers the value before it sends, so a relayed
  // description falls below the default at a receiver that has the same one.
  const uint32_t full = DefaultTimeToLive(channel);
  member.time_to_live = received > full ? full : received;
  return member.time_to_live == full;
}

// 0 when the handler may go on.
uint32_t Refusal(GossipChannel& channel, const GossipSender& sender) {
  if (channel.IsStopped()) {
    WEX_LOG_ERROR("error:maybe already stopped");
    return kResultAlreadyStopped;
  }
  if (sender.peer == nullptr) {
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  return kResultOk;
}

}  // namespace

// The result points at `peer` without copying it, so the peer must outlive the sender. A negative
// socket or a failed lookup leaves both address texts empty, which the handlers treat as an
// unknown connection address.
GossipSender SenderOfConnection(const CQVLPeer& peer, int socket) {
  GossipSender sender;
  sender.peer = &peer;
  std::string ipv4;
  std::string ipv6;
  uint16_t port = 0;
  if (socket < 0 || CWexSocket::GetPeerName(socket, ipv4, ipv6, &port) != 0) return sender;
  constexpr std::string_view kMapped = "::ffff:";
  // A dual-stack socket reports an IPv4 peer as the prefix followed by dotted text, and only that
  // tail is kept. The tail must itself be an IPv4 literal, so a mapped address written in
  // hexadecimal groups stays in the IPv6 text.
  if (ipv6.starts_with(kMapped) && IsLiteral(AF_INET, ipv6.substr(kMapped.size()))) {
    ipv4 = ipv6.substr(kMapped.size());
    ipv6.clear();
  }
  sender.connection_ipv4 = ipv4;
  sender.connection_ipv6 = ipv6;
  return sender;
}

// Narrows to the plain form's widths: a session id of 0x100000005 travels as 5, and the attribute
// keeps its low 16 bits. The IPv6 address has no field here and is left out.
MemberInfoBody PlainBodyOf(const CQVLMemberInfo& member) {
  MemberInfoBody body;
  body.peer_id = static_cast<uint32_t>(member.peer.session_id);
  in_addr address{};
  if (inet_pton(AF_INET, AddressText(member.peer.ipv4).c_str(), &address) == 1) body.ipv4 = ntohl(address.s_addr);
  body.port = member.peer.port;
  body.attribute = static_cast<uint16_t>(member.attribute);
  body.version = member.version;
  body.bandwidth = member.bandwidth;
  body.members = member.members;
  body.time_to_live = member.time_to_live;
  body.buffer_map_first = static_cast<uint32_t>(member.buffer_map_first);
  body.buffer_map_last = static_cast<uint32_t>(member.buffer_map_last);
  body.depth = member.depth;
  body.isp_index = member.isp_index;
  return body;
}

// Keeps the full session id, attribute and buffer map positions, and carries both addresses as
// text.
MemberInfoExBody ExBodyOf(const CQVLMemberInfo& member) {
  MemberInfoExBody body;
  body.peer_id = member.peer.session_id;
  body.ipv4 = AddressText(member.peer.ipv4);
  body.ipv6 = AddressText(member.peer.ipv6);
  body.port = member.peer.port;
  body.attribute = member.attribute;
  body.version = member.version;
  body.bandwidth = member.bandwidth;
  body.members = member.members;
  body.time_to_live = member.time_to_live;
  body.buffer_map_first = member.buffer_map_first;
  body.buffer_map_last = member.buffer_map_last;
  body.depth = member.depth;
  body.isp_index = member.isp_index;
  return body;
}

// The fields both forms carry alike.
void ReadMemberFigures(const auto& body, CQVLMemberInfo& member) {
  member.peer.port = body.port;
  member.attribute = body.attribute;
  member.version = body.version;
  member.bandwidth = body.bandwidth;
  member.members = body.members;
  member.time_to_live = body.time_to_live;
  member.buffer_map_first = body.buffer_map_first;
  member.buffer_map_last = body.buffer_map_last;
  member.depth = body.depth;
  member.isp_index = body.isp_index;
}

// The number is turned back into dotted text and then held to the same test as a claimed text, so
// the 0 that stands for a missing IPv4 address ends as an empty string.
void ReadMember(const MemberInfoBody& body, CQVLMemberInfo& member) {
  member.peer.session_id = body.peer_id;
  in_addr address{};
  address.s_addr = htonl(body.ipv4);
  char text[INET_ADDRSTRLEN] = {};
  member.peer.ipv4 = inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? LiteralOrEmpty(AF_INET, text) : u"";
  member.peer.ipv6.clear();
  ReadMemberFigures(body, member);
}

void ReadMember(const MemberInfoExBody& body, CQVLMemberInfo& member) {
  member.peer.session_id = body.peer_id;
  member.peer.ipv4 = LiteralOrEmpty(AF_INET, body.ipv4);
  member.peer.ipv6 = LiteralOrEmpty(AF_INET6, body.ipv6);
  ReadMemberFigures(body, member);
}

// Both messages are built in a local first and moved to `out` only when both succeed, so a caller
// never finds one form new and the other old or empty.
uint32_t BuildMemberInfoMessages(uint64_t chid, CQVLMemberInfo& member, MemberInfoMessages& out) {
  MemberInfoMessages built;
  MemberInfoBody plain = PlainBodyOf(member);
  uint32_t result = BuildMessage(QvlMsg::QVL_MEMBER_INFO, chid, plain, built.plain);
  if (result == kResultOk) result = BuildMessage(QvlMsg::QVL_MEMBER_INFO_EX, chid, ExBodyOf(member), built.ex);
  if (result != kResultOk) return result;
  LogMember(member, built.ex.size() - kHeaderSize);
  out = std::move(built);
  return kResultOk;
}

uint32_t process_QVL_MEMBER_INFO(GossipChannel& channel, const MemberInfoBody& body, const GossipSender& sender) {
  if (uint32_t refusal = Refusal(channel, sender); refusal != kResultOk) return refusal;
  CQVLMemberInfo member;
  ReadMember(body, member);
  const bool first_hop = TakeTimeToLive(channel, body.time_to_live, member);
  if (first_hop) {
    // The plain form has no IPv6 text: an IPv6 connection leaves it without an address.
    member.peer.ipv4 = LiteralOrEmpty(AF_INET, sender.connection_ipv4);
  }
  // The length serves the log line alone; it depends on whether the attribute announces the ISP
  // field.
  const size_t length = (body.attribute & kMemberInfoIspBit) != 0 ? kMemberInfoIspLength : kMemberInfoLength;
  return TakeReceived(channel, member, sender, length, first_hop);
}

uint32_t process_QVL_MEMBER_INFO_EX(GossipChannel& channel, const MemberInfoExBody& body,
                                    const GossipSender& sender) {
  if (uint32_t refusal = Refusal(channel, sender); refusal != kResultOk) return refusal;
  CQVLMemberInfo member;
  ReadMember(body, member);
  const bool first_hop = TakeTimeToLive(channel, body.time_to_live, member);
  if (first_hop) {
    // A first-hop description takes its address from the connection, with IPv4 tried before IPv6.
    // IsLiteral also rejects the empty text of a family the connection does not use.
    if (IsLiteral(AF_INET, sender.connection_ipv4)) {
      member.peer.ipv4 = UTF8ToWide(sender.connection_ipv4);
    } else if (IsLiteral(AF_INET6, sender.connection_ipv6)) {
      member.peer.ipv6 = UTF8ToWide(sender.connection_ipv6);
    } else {
      // Without the real address only the claimed one is left: not filed.
      WEX_LOG_ERROR("error:unknown connection address(%s)", member.ToString().c_str());
      return kResultOk;
    }
  }
  return TakeReceived(channel, member, sender, kMemberInfoExLength, first_hop);
}

void UpdateMember(GossipChannel& channel, CQVLMemberInfo& member, const CQVLPeer* sender) {
  WEX_LOG_DEBUG("start");
  if (channel.IsStopped()) return;
  // Filing comes before the lowering, so the member list is given the time to live as it arrived.
  // A description that is not newer stops here, which keeps copies from circling among neighbours.
  if (!channel.FileMember(member) || member.time_to_live == 0) return;
  // Going from 12 to 11 sends it on, from 1 to 0 ends it. The zero test above must come first,
  // because an unsigned 0 would wrap to 4294967295 here.
  if (--member.time_to_live == 0) return;
  MemberInfoMessages messages;
  uint32_t result = BuildMemberInfoMessages(channel.GetChID(), member, messages);
  if (result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_MEMBER_INFO", result);
    return;
  }
  // The exclusion list holds plain pointers, so this copy has to live until SendToNeighbours
  // returns.
  const CQVLPeer itself = PeerOfMember(member);
  std::vector<const CQVLPeer*> excluded{&channel.ServerRecord(), &itself};
  if (sender != nullptr) excluded.push_back(sender);
  result = channel.SendToNeighbours(messages, TargetCount(channel), excluded);
  if (result != kResultOk) WEX_LOG_ERROR("error[0x%08X]:update member to neighbours", result);
  WEX_LOG_DEBUG("end");
}

// Sends with the time to live as refreshed, not lowered, so that receivers with the same default
// recognise the description as first-hop.
void SelfUpdate(GossipChannel& channel) {
  WEX_LOG_DEBUG("start");
  if (channel.IsStopped()) return;
  // The refresh has to come before the bandwidth test, which would otherwise judge the node by its
  // previous figures.
  CQVLMemberInfo* own = channel.RefreshOwnMember();
  if (own == nullptr) return;
  // A node that cannot relay one sub-stream is no use as a parent.
  if (own->bandwidth < channel.SubStreamNeedKbps()) return;
  MemberInfoMessages messages;
  uint32_t result = BuildMemberInfoMessages(channel.GetChID(), *own, messages);
  if (result != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:create QVL_MEMBER_INFO", result);
    return;
  }
  result = channel.SendToNeighbours(messages, TargetCount(channel), {&channel.ServerRecord()});
  if (result != kResultOk) WEX_LOG_ERROR("error[0x%08X]:self update to neighbours", result);
  WEX_LOG_DEBUG("end");
}

}  // namespace qvl
