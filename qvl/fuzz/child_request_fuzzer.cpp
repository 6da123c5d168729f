// What any peer that connects to a node's listener sends first: a probe, a monitor
// question, a member-list request or a service request, answered as the serving thread
// answers it; and a monitor's answer, read as the engine reads it. The first byte picks
// the code and the header's param byte, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "admission/child_admission.h"
#include "tree/query_limits.h"
#include "wire/monitor_messages.h"

namespace {

class Channel : public qvl::AdmissionChannel {
 public:
  bool IsAlreadyStopped() override { return false; }
  uint64_t GetChID() override { return 1; }
  uint64_t SessionId() override { return 2; }
  uint8_t ProtocolVersion() override { return qvl::kProtocolVersion; }
  bool HasPeerContainers() override { return true; }
  bool IsParent(const qvl::CQVLPeer& peer) override { return peer.peerId == 3; }
  bool IsChild(const qvl::CQVLPeer& peer) override { return peer.peerId == 4; }
  bool IsAudioOnly() override { return false; }
  bool IsVideoOnly() override { return true; }
  bool IsBWAvailable() override { return bandwidth = !bandwidth; }
  uint32_t QueueFirstSeq(int64_t* sequence) override {
    *sequence = 1000;
    return 0;
  }
  uint32_t QueueFinalSeq(int64_t* sequence) override {
    *sequence = 2000;
    return 0;
  }
  int32_t SequenceRate() override { return 30; }
  uint32_t P2PMode() override { return 0; }
  std::vector<std::unique_ptr<qvl::CQVLPeer>> RedirectAlternatives(int64_t, uint32_t, const qvl::CQVLPeer&,
                                                                   int32_t) override {
    std::vector<std::unique_ptr<qvl::CQVLPeer>> out;
    for (uint64_t id = 5; id < 10; ++id) {
      out.push_back(std::make_unique<qvl::CQVLPeer>());
      out.back()->ipv4 = u"127.0.0.5";
      out.back()->peerId = id;
    }
    return out;
  }
  qvl::InfoState ProbeState() override { return {1000, 2000, 1, 0, 10, 20, 0, 0}; }
  int32_t ProbePayloadParam() override { return 65536; }
  std::vector<std::unique_ptr<qvl::CQVLMemberInfo>> MemberList() override { return {}; }
  std::string ServerEntryText() override { return "0@[127.0.0.1()]:3300"; }
  std::vector<qvl::ParentStatusRow> ParentStatusRows() override { return {{0, "p", true, 800, 700, 1, 1999}}; }
  bool ChildStatusRows(std::vector<qvl::ChildStatusRow>& out) override {
    out = {{"c", 3, 800, 1 << 20}};
    return true;
  }
  bool bandwidth = false;
};

constexpr uint16_t kCodes[] = {qvl::QvlMsg::QVL_INFO_REQ,        qvl::QvlMsg::QVL_MONITOR_REQ,
                               qvl::QvlMsg::QVL_MEMBER_LIST_REQ, qvl::QvlMsg::QVL_MEMBER_LIST_REQ_EX,
                               qvl::QvlMsg::QVL_SVC_REQ,         qvl::QvlMsg::QVL_SVC_REQ_EX,
                               qvl::QvlMsg::QVL_MONITOR_RES,     qvl::QvlMsg::QVL_SVC_ACK};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint16_t code = kCodes[data[0] % 8];
  uint8_t param = static_cast<uint8_t>(data[0] >> 3);
  size_t length = size - 1;
  if (length > qvl::kPayloadLimit) return 0;
  // The body in an allocation of exactly its size, so that any read past it is caught.
  std::unique_ptr<uint8_t[]> owned(new uint8_t[length == 0 ? 1 : length]);
  if (length > 0) std::memcpy(owned.get(), data + 1, length);
  std::span<const uint8_t> body(owned.get(), length);
  qvl::QVL_MSG_HEADER header = qvl::MakeHeader(code, 1, static_cast<uint32_t>(length), param);

  if (code == qvl::QvlMsg::QVL_MONITOR_RES) {
    qvl::MonitorResBody answer;
    if (qvl::ParseBody(body, answer) == 0 && answer.text.size() >= length) __builtin_trap();
    return 0;
  }
  if (code == qvl::QvlMsg::QVL_SVC_ACK) {
    uint32_t ack = 0;
    qvl::TakeChildAck(1, qvl::kProtocolVersion, header, body, ack);
    return 0;
  }
  static Channel channel;
  // Caps wide enough that the answers keep being exercised.
  static qvl::QueryLimits limits(qvl::QueryLimits::Caps{1000, 1u << 30, ~0ull, 1u << 30, 1u << 30, 1, 16},
                                 wex::SteadyNowNs);
  qvl::CQVLPeer requester;
  requester.ipv4 = u"127.0.0.3";
  qvl::ChildAnswer answer = qvl::AnswerChildRequest(channel, requester, false, header, body, &limits);
  // Whatever was asked, an answer stays within the message object's bound, and a probe
  // block within the probe parameter.
  if (answer.message.size() > qvl::kHeaderSize + qvl::kPayloadLimit) __builtin_trap();
  if (answer.probe_length > 65536) __builtin_trap();
  return 0;
}
