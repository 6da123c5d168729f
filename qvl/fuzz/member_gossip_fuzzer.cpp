// A description from a neighbour as the receiving thread takes it: the decoder, then the
// gossip's handler of the code with the sender's connection address. The first byte picks
// the form, the second the connection's family. What the node passes on is decoded again
// and must be the same description with one hop less.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "channel/member_gossip.h"
#include "settings/engine_settings.h"
#include "wire/message_dispatch.h"

namespace {

struct Node : qvl::GossipChannel {
  Node() : params(settings) {
    server.ipv4 = u"127.0.0.1";
    server.port = 3300;
    sender.ipv4 = u"127.0.0.8";
    sender.port = 5008;
  }
  bool IsStopped() override { return false; }
  uint64_t GetChID() override { return 77; }
  uint64_t SessionId() override { return 900; }
  const qvl::CQVLSysParam& Params() override { return params; }
  const qvl::CQVLPeer& ServerRecord() override { return server; }
  bool FileMember(const qvl::CQVLMemberInfo& member) override {
    if (member.peer.ipv4.empty() && member.peer.ipv6.empty()) __builtin_trap();
    if (member.time_to_live != 12) __builtin_trap();  // only first-hop descriptions are filed
    filed_ttl = member.time_to_live;
    if (seen.size() > 64) seen.clear();
    return seen.insert(member.peer.session_id ^ member.version).second;
  }
  void OfferCandidate(const qvl::CQVLMemberInfo& member, const std::string& introducer) override {
    if (member.peer.ipv4.empty() && member.peer.ipv6.empty()) __builtin_trap();
    if (member.time_to_live >= 12 || introducer.empty()) __builtin_trap();
  }
  qvl::CQVLMemberInfo* RefreshOwnMember() override { return nullptr; }
  uint32_t SubStreamNeedKbps() override { return 0; }
  uint32_t SendToNeighbours(const qvl::MemberInfoMessages& messages, int, const std::vector<const qvl::CQVLPeer*>&) override {
    for (const std::vector<uint8_t>* wire : {&messages.plain, &messages.ex}) {
      auto header = qvl::DecodeHeader(*wire);
      qvl::DecodeResult decoded =
          qvl::DecodeMessage(*header, std::span<const uint8_t>(*wire).subspan(qvl::kHeaderSize));
      if (decoded.result != 0) __builtin_trap();
      const auto* ex = std::get_if<qvl::MemberInfoExBody>(&decoded.message.body);
      if (ex != nullptr && ex->time_to_live + 1 != filed_ttl) __builtin_trap();
    }
    return 0;
  }
  qvl::CQVLSettings settings;
  qvl::CQVLSysParam params;
  qvl::CQVLPeer server;
  qvl::CQVLPeer sender;
  std::set<uint64_t> seen;
  uint32_t filed_ttl = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Node* node = new Node();
  if (size < 2) return 0;
  const uint16_t code = data[0] % 2 == 0 ? qvl::QvlMsg::QVL_MEMBER_INFO : qvl::QvlMsg::QVL_MEMBER_INFO_EX;
  qvl::GossipSender sender{&node->sender, "", ""};
  if (data[1] % 3 == 1) sender.connection_ipv4 = "127.0.0.8";
  if (data[1] % 3 == 2) sender.connection_ipv6 = "::1";
  // The body in an allocation of exactly its size, so that any read past it is caught.
  const size_t length = size - 2;
  std::unique_ptr<uint8_t[]> body(new uint8_t[length == 0 ? 1 : length]);
  for (size_t i = 0; i < length; ++i) body[i] = data[2 + i];
  qvl::QVL_MSG_HEADER header = qvl::MakeHeader(code, 77, static_cast<uint32_t>(length));
  if (qvl::CheckMsg(77, &header) != 0) return 0;
  qvl::DecodeResult decoded = qvl::DecodeMessage(header, std::span<const uint8_t>(body.get(), length));
  if (decoded.result != 0) return 0;
  if (const auto* plain = std::get_if<qvl::MemberInfoBody>(&decoded.message.body)) {
    qvl::process_QVL_MEMBER_INFO(*node, *plain, sender);
  } else {
    qvl::process_QVL_MEMBER_INFO_EX(*node, std::get<qvl::MemberInfoExBody>(decoded.message.body), sender);
  }
  return 0;
}
