// The child admission and the answers of a node's serving side, against a channel whose
// figures the test sets: the relay bandwidth test and the upload correction, the
// admission rules 0/1/2/4, the probe, monitor, member-list and service answers as bytes,
// and the per-source caps on queries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "admission/child_admission.h"
#include "admission/relay_admission.h"
#include "channel/in_stream.h"
#include "settings/net_capacity.h"
#include "tree/query_limits.h"
#include "wex/steady_clock.h"
#include "wire/message_dispatch.h"
#include "wire_test_bytes.h"

namespace qvl {
namespace {

using qvl_test::Bytes;
using qvl_test::Hex;

// Requests are sent for this channel and answers must name it again; the monitor text shows it as
// prgmid=77. The session id serves twice: a requester carrying it is refused as this node itself,
// and monitor answers report it.
constexpr uint64_t kChannel = 77;
constexpr uint64_t kOwnSession = 900;

// This node: channel 77, session 900, a media queue holding sequences 1000..1300 at 30 a
// second, two members known, a server entry and two in-streams.
class FakeAdmissionChannel : public AdmissionChannel {
 public:
  bool IsAlreadyStopped() override { return stopped; }
  uint64_t GetChID() override { return kChannel; }
  uint64_t SessionId() override { return kOwnSession; }
  uint8_t ProtocolVersion() override { return kProtocolVersion; }
  bool HasPeerContainers() override { return containers; }
  // Parent and child are recognised by peer id alone, so a requester whose peerId is not filled in
  // matches neither.
  bool IsParent(const CQVLPeer& peer) override { return peer.peerId == parent_id; }
  bool IsChild(const CQVLPeer& peer) override { return peer.peerId == child_id; }
  // Counts only at the address that Requester() uses, so the rule about children sharing an
  // address sees the figure only if it asks with the requester's own address.
  size_t ChildrenAt(const std::string& address) override { return address == "127.0.0.3" ? children_at : 0; }
  bool IsAudioOnly() override { return audio_only; }
  bool IsVideoOnly() override { return video_only; }
  bool IsBWAvailable() override { return bandwidth; }
  // The sequence is written even when the result reports a failure, so the caller has to go by the
  // result and not by the value.
  uint32_t QueueFirstSeq(int64_t* sequence) override {
    *sequence = first;
    return queue_result;
  }
  uint32_t QueueFinalSeq(int64_t* sequence) override {
    *sequence = last;
    return queue_result;
  }
  int32_t SequenceRate() override { return rate; }
  uint32_t P2PMode() override { return p2p_mode; }
  // Records what was asked and returns a copy of every alternative, ignoring both the requester
  // and the maximum. Any trimming or skipping seen in an answer was therefore done by the code
  // under test.
  std::vector<std::unique_ptr<CQVLPeer>> RedirectAlternatives(int64_t sequence, uint32_t queue_seconds,
                                                              const CQVLPeer&, int32_t max_count) override {
    asked_sequence = sequence;
    asked_queue_seconds = queue_seconds;
    asked_max = max_count;
    std::vector<std::unique_ptr<CQVLPeer>> out;
    for (const CQVLPeer& peer : alternatives) out.push_back(std::make_unique<CQVLPeer>(peer));
    return out;
  }
  // The eight figures appear in this order in the probe answer's text, the attribute 0x8000 in
  // decimal as 32768.
  InfoState ProbeState() override { return {1000, 1300, 2, 3, 41, 52, 0x8000, 7}; }
  // Serves as the probe length when a request gives none or zero, and as the upper limit when it
  // asks for more.
  int32_t ProbePayloadParam() override { return 65536; }
  // The second member has an id above 32 bits and an IPv6 address, two things that only the
  // extended list can carry whole.
  std::vector<std::unique_ptr<CQVLMemberInfo>> MemberList() override {
    std::vector<std::unique_ptr<CQVLMemberInfo>> out;
    out.push_back(std::make_unique<CQVLMemberInfo>(MemberPeer{u"127.0.0.5", u"", 4005, 55}));
    out.back()->attribute = 0x12;
    out.push_back(std::make_unique<CQVLMemberInfo>(MemberPeer{u"127.0.0.6", u"::1", 4006, 0x100000066ull}));
    return out;
  }
  std::string ServerEntryText() override { return "0@[127.0.0.1()]:3300"; }
  std::vector<ParentStatusRow> ParentStatusRows() override {
    return {{0, "0@[127.0.0.1()]:3300", true, 800, 700, 2, 1296}, {1, "61@[127.0.0.2()]:4002", true, 0, 0, 1, 1297}};
  }
  // A false return means the list could not be had, which is different from an empty list: the
  // monitor text is empty in the first case and still names the channel in the second.
  bool ChildStatusRows(std::vector<ChildStatusRow>& out) override {
    out = children;
    return children_listed;
  }

  // The defaults describe a node that serves an ordinary request, so a test changes only the
  // figure it is about. Ids 61 and 62 are taken by the parent and the child; the tests use 70 for
  // a stranger.
  bool stopped = false;
  bool containers = true;
  uint64_t parent_id = 61;
  uint64_t child_id = 62;
  size_t children_at = 0;  // served children at the requester's address
  bool audio_only = false;
  bool video_only = false;
  bool bandwidth = true;
  uint32_t queue_result = 0;
  int64_t first = 1000;
  int64_t last = 1300;
  int32_t rate = 30;
  uint32_t p2p_mode = 0;
  std::vector<CQVLPeer> alternatives;
  std::vector<ChildStatusRow> children;
  bool children_listed = true;
  int64_t asked_sequence = 0;
  uint32_t asked_queue_seconds = 0;
  int32_t asked_max = 0;
};

// The peer id stays unset. A request from member 62 sent with this peer is still refused as an
// existing child, so the answering code must take the id from the request body before it applies
// the rules.
CQVLPeer Requester() {
  CQVLPeer peer;
  peer.ipv4 = u"127.0.0.3";
  peer.port = 40001;
  return peer;
}

CQVLPeer Peer(const char16_t* ipv4, uint16_t port, uint64_t id) {
  CQVLPeer peer;
  peer.ipv4 = ipv4;
  peer.port = port;
  peer.peerId = id;
  return peer;
}

// Runs one request through the serving side with a header whose length matches the body. The body
// is copied into a heap block of its own that is freed on return, so an answer has to own
// everything it carries. The extra byte keeps the allocation from being empty and lies outside the
// span handed over. Limits are optional; without them no query is counted.
ChildAnswer Answer(FakeAdmissionChannel& channel, uint16_t code, const Bytes& body, uint8_t param = 0,
                   QueryLimits* limits = nullptr, CQVLPeer requester = Requester()) {
  QVL_MSG_HEADER header = MakeHeader(code, kChannel, static_cast<uint32_t>(body.size()), param);
  auto owned = std::make_unique<uint8_t[]>(body.size() + 1);
  std::copy(body.begin(), body.end(), owned.get());
  return AnswerChildRequest(channel, requester, false, header, std::span<const uint8_t>(owned.get(), body.size()),
                            limits);
}

// The answer's header and record, as the requester decodes them.
DecodedMessage Decoded(const ChildAnswer& answer) {
  // These checks are non-fatal because gtest's fatal ones cannot be used in a function that
  // returns a value.
  EXPECT_GE(answer.message.size(), kHeaderSize);
  auto header = DecodeHeader(answer.message);
  EXPECT_TRUE(header.has_value());
  EXPECT_EQ(header->chid, kChannel);
  DecodeResult decoded =
      DecodeMessage(*header, std::span<const uint8_t>(answer.message).subspan(kHeaderSize));
  EXPECT_EQ(decoded.result, kResultOk);
  return decoded.message;
}

Bytes SvcReqEx(uint64_t member, uint32_t mask, uint64_t sequence, uint32_t queue_seconds) {
  BodyWriter writer;
  EncodeBody(SvcReqExBody{member, mask, sequence, queue_seconds}, writer);
  return writer.Take();
}

// ---- The relay bandwidth test ----

RelayFigures Relay() {
  // A node that passes every test: nothing served of 5 x 4 = 20 sub-streams, far more upload than
  // needed and a long queue. Each case of the table starts from a fresh copy and spoils one
  // aspect.
  RelayFigures f;
  f.max_relay = 5;
  f.sub_streams = 4;
  f.audio_kbps = 128;
  f.video_kbps = 2000;  // need 798 a sub-stream with the factor 1.5
  f.up_kbps = 5000;
  f.video_gap_100ns = 70'000'000;  // 7 s queued
  return f;
}

TEST(RelayAdmission, BandwidthTable) {
  struct Case {
    const char* name;
    void (*change)(RelayFigures&);
    bool admit;
    const char* reason;
  };
  // Shortens the queue to 5 s, where the quality of the in-streams is judged, and supplies a
  // single in-stream with the given reference and current rates.
  auto quality = [](RelayFigures& f, double reference, double current) {
    f.video_gap_100ns = 50'000'000;
    f.in_streams = {{0, reference, current, "p", 0}};
  };
  // The table stores plain function pointers, and only lambdas without captures convert to them. A
  // static local can be used inside such a lambda without being captured, which a normal local
  // could not.
  static decltype(quality) q = quality;
  // Limits are tested on both sides. Serving 20 of 20 is refused and 19 is not; upload equal to
  // the need is enough. Zero upload is refused even when the need is also 0, which a comparison of
  // the two alone would let through. On quality, 50 of 100 fails and 60 passes, and 500 of 5000
  // passes only because the reference is bounded first. In-streams that are not ready add nothing
  // to the sums, while another sampling error is reported with its own code.
  const Case cases[] = {
      {"7 s queued, room: admitted without the quality test", [](RelayFigures&) {}, true, ""},
      {"stopped", [](RelayFigures& f) { f.stopped = true; }, false, "error:maybe already stopped"},
      {"no children container", [](RelayFigures& f) { f.has_children = false; }, false, "error:maybe already stopped"},
      {"disconnected", [](RelayFigures& f) { f.network_mode = -1; }, false, "error:network mode(-1)"},
      {"network mode 2", [](RelayFigures& f) { f.network_mode = 2; }, false, "error:network mode(2)"},
      {"network mode 1", [](RelayFigures& f) { f.network_mode = 1; }, true, ""},
      {"20 of 5 x 4 served", [](RelayFigures& f) { f.serving_streams = 20; }, false,
       "error:too many child(cur=20,max=20)"},
      {"19 of 5 x 4 served", [](RelayFigures& f) { f.serving_streams = 19; }, true, ""},
      {"upload 797 of need 798", [](RelayFigures& f) { f.up_kbps = 797; }, false,
       "error:out of bandwidth(c=797.000000,r=798.000000)"},
      {"upload 798 of need 798", [](RelayFigures& f) { f.up_kbps = 798; }, true, ""},
      {"no upload, the rates not known yet",
       [](RelayFigures& f) {
         f.up_kbps = 0;
         f.video_kbps = 0;
         f.audio_kbps = 0;
       },
       false, "error:out of bandwidth(c=0.000000,r=0.000000)"},
      {"5 s queued, Q 50 of E 100", [](RelayFigures& f) { q(f, 100, 50); }, false, "error:can't serve"},
      {"5 s queued, Q 60 of E 100", [](RelayFigures& f) { q(f, 100, 60); }, true, ""},
      {"5 s queued, E bounded by the nominal rate", [](RelayFigures& f) { q(f, 5000, 500); }, true, ""},
      {"5 s queued, nothing arrives", [](RelayFigures& f) { q(f, 100, 0); }, false,
       "error:no data detected(0.000000/100.000000,p,idx=0)"},
      {"5 s queued, all not ready",
       [](RelayFigures& f) {
         f.video_gap_100ns = 50'000'000;
         f.in_streams = {{kResultNotReady, 0, 0, "p", 0}, {kResultNotReady, 0, 0, "q", 1}};
       },
       false, "error:no data detected(0.000000/0.000000)"},
      {"5 s queued, a failed sampling",
       [](RelayFigures& f) {
         f.video_gap_100ns = 50'000'000;
         f.in_streams = {{0xE000030A, 0, 0, "p", 2}};
       },
       false, "error[0xE000030A]:N/A quality data(p,idx=2)"},
  };
  for (const Case& c : cases) {
    RelayFigures f = Relay();
    c.change(f);
    RelayVerdict verdict = JudgeRelayBandwidth(f);
    EXPECT_EQ(verdict.admit, c.admit) << c.name;
    // The reason text is compared in full, so the order of the tests and the format of the figures
    // are part of what is fixed here.
    EXPECT_EQ(verdict.reason, c.reason) << c.name;
  }
}

TEST(RelayAdmission, UploadCorrection) {
  // The need is the sum of both rates times the factor, divided by the sub-streams: (2000 + 128) x
  // 1.5 / 4 = 798, and 1000 x 1.5 / 4 = 375.
  EXPECT_EQ(PerStreamNeedKbps(2000, 128, 1.5f, 4), 798u);
  EXPECT_EQ(PerStreamNeedKbps(1000, 0, 1.5f, 4), 375u);
  struct Case {
    uint32_t up, need;
    int32_t streams;
    uint32_t corrected;
  };
  // The corrected figure is the upload minus need times streams: 5000 - 2 x 798 = 3404, and a
  // negative count adds instead, giving 6596. The result stops at both ends of the unsigned range,
  // at 0 for 1000 - 1596 and at the largest value in the last case.
  const Case cases[] = {
      {5000, 798, 2, 3404}, {5000, 798, -2, 6596}, {5000, 798, 0, 5000},
      {1000, 798, 2, 0},  // no wrap to a huge figure
      {0xFFFFFF00u, 798, -1, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CorrectedUpBandwidth(c.up, c.need, c.streams), c.corrected) << c.up << " " << c.streams;
  }

  CQVLNetCapacity capacity;
  // Two measurements average to (5000 + 3000) / 2 = 4000, and the correction takes 798 off that
  // average, leaving 3202. The count falls back to 1, so the corrected figure weighs as one
  // measurement and the older ones no longer pull it back.
  capacity.RecordUpBandwidth(5000);
  capacity.RecordUpBandwidth(3000);
  capacity.AdjustUpBandwidth([](uint32_t up) { return CorrectedUpBandwidth(up, 798, 1); });
  CQVLNetCapacity::Figures figures = capacity.UpFigures();
  EXPECT_EQ(figures.bandwidth, 4000u - 798u);
  EXPECT_EQ(figures.sum, figures.bandwidth);  // the next average starts from the corrected figure
  EXPECT_EQ(figures.count, 1u);
  // The capacity limits the figure itself, whatever the correction function returns.
  capacity.AdjustUpBandwidth([](uint32_t) { return 200000u; });
  EXPECT_EQ(capacity.GetUpBandwidth(), CQVLNetCapacity::kMaxBandwidthKbps);
}

// ---- The admission rules ----

TEST(ChildAdmission, RulesTable) {
  // Two results are kept apart. res_code is the verdict meant for the requester, while
  // handler_result reports that the node could not judge the request normally, as with a stopped
  // channel or an empty queue. An ordinary refusal leaves handler_result at 0.
  struct Case {
    const char* name;
    void (*change)(FakeAdmissionChannel&, ChildRequest&);
    uint32_t handler_result;
    uint32_t res_code;
  };
  // The base request asks for sequence 1100 from a queue of 1000 to 1300. One child already at the
  // requester's address is tolerated and two are not. An audio-only node refuses an extended
  // request that does not ask for audio only, but serves a plain one, whose form cannot express
  // the wish. The range reaches past both ends, up to 1360 and down to 970; the P2P mode bit
  // removes the margin below the oldest, so 999 is refused there. Rate 0 switches the range test
  // off.
  const Case cases[] = {
      {"within the queue", [](FakeAdmissionChannel&, ChildRequest&) {}, 0, kSvcServed},
      {"stopped channel", [](FakeAdmissionChannel& c, ChildRequest&) { c.stopped = true; }, kResultAlreadyStopped, 0},
      {"no peer containers", [](FakeAdmissionChannel& c, ChildRequest&) { c.containers = false; }, 0, kSvcRefused},
      {"a parent of this node", [](FakeAdmissionChannel&, ChildRequest& r) { r.member_id = 61; }, 0, kSvcRefused},
      {"already a child", [](FakeAdmissionChannel&, ChildRequest& r) { r.member_id = 62; }, 0, kSvcRefused},
      {"this node's own id", [](FakeAdmissionChannel&, ChildRequest& r) { r.member_id = kOwnSession; }, 0,
       kSvcRefused},
      {"one child at the address already", [](FakeAdmissionChannel& c, ChildRequest&) { c.children_at = 1; }, 0,
       kSvcServed},
      {"two children at the address already", [](FakeAdmissionChannel& c, ChildRequest&) { c.children_at = 2; },
       0, kSvcRefused},
      {"audio-only node, child not", [](FakeAdmissionChannel& c, ChildRequest&) { c.audio_only = true; }, 0,
       kSvcRefused},
      {"audio-only node and child",
       [](FakeAdmissionChannel& c, ChildRequest& r) {
         c.audio_only = true;
         r.audio_only = true;
       },
       0, kSvcServed},
      {"video-only node, child not", [](FakeAdmissionChannel& c, ChildRequest&) { c.video_only = true; }, 0,
       kSvcRefused},
      {"audio-only node, plain request",
       [](FakeAdmissionChannel& c, ChildRequest& r) {
         c.audio_only = true;
         r.code = QvlMsg::QVL_SVC_REQ;
       },
       0, kSvcServed},
      {"no bandwidth", [](FakeAdmissionChannel& c, ChildRequest&) { c.bandwidth = false; }, 0, kSvcNoBandwidth},
      {"empty queue", [](FakeAdmissionChannel& c, ChildRequest&) { c.queue_result = kResultQueueEmpty; },
       kResultQueueEmpty, kSvcRefused},
      // q x a = 2 x 30 = 60 units past the newest.
      {"60 past the newest", [](FakeAdmissionChannel&, ChildRequest& r) { r.sequence = 1360; }, 0, kSvcServed},
      {"61 past the newest", [](FakeAdmissionChannel&, ChildRequest& r) { r.sequence = 1361; }, 0, kSvcOutOfRange},
      {"30 before the oldest", [](FakeAdmissionChannel&, ChildRequest& r) { r.sequence = 970; }, 0, kSvcServed},
      {"31 before the oldest", [](FakeAdmissionChannel&, ChildRequest& r) { r.sequence = 969; }, 0, kSvcOutOfRange},
      {"1 before the oldest with P2P bit 7",
       [](FakeAdmissionChannel& c, ChildRequest& r) {
         c.p2p_mode = kP2PModeRefuseBelowFirst;
         r.sequence = 999;
       },
       0, kSvcOutOfRange},
      {"rate 0: never out of range",
       [](FakeAdmissionChannel& c, ChildRequest& r) {
         c.rate = 0;
         r.sequence = 100000;
       },
       0, kSvcServed},
  };
  for (const Case& c : cases) {
    // Channel and request are built anew for each case, so a change made by one case cannot reach
    // the next.
    FakeAdmissionChannel channel;
    ChildRequest request;
    request.code = QvlMsg::QVL_SVC_REQ_EX;
    request.member_id = 70;
    request.stream_mask = 0x3;
    request.sequence = 1100;
    request.queue_seconds = 2;
    c.change(channel, request);
    CQVLPeer requester = Requester();
    // Set after the change has run, because the parent and child rules look at the peer and some
    // cases alter the member id in the request.
    requester.peerId = request.member_id;
    AdmissionDecision decision = DecideAdmission(channel, requester, false, request);
    EXPECT_EQ(decision.handler_result, c.handler_result) << c.name;
    EXPECT_EQ(decision.res_code, c.res_code) << c.name;
    // A reason is expected for served requests as well as refused ones.
    EXPECT_FALSE(decision.reason.empty()) << c.name;
  }
  FakeAdmissionChannel channel;
  ChildRequest request;
  request.code = QvlMsg::QVL_SVC_REQ_EX;
  request.member_id = 70;
  // The third argument alone is enough to stop the admission; the channel itself is running here.
  EXPECT_EQ(DecideAdmission(channel, Requester(), true, request).handler_result, kResultAlreadyStopped);
}

TEST(ChildAdmission, RequestParamBits) {
  struct Case {
    uint16_t code;
    uint8_t param;
    bool key_frame, audio_only, video_only;
  };
  // 0x0D is 0x01 + 0x04 + 0x08: key frame, audio only and video only. The extended form reads all
  // three, the plain form only the key frame bit.
  const Case cases[] = {
      {QvlMsg::QVL_SVC_REQ, 0x0D, true, false, false},  // the plain form ignores 0x04 and 0x08
      {QvlMsg::QVL_SVC_REQ_EX, 0x0D, true, true, true},
      {QvlMsg::QVL_SVC_REQ_EX, 0x04, false, true, false},
  };
  for (const Case& c : cases) {
    // The plain body holds four 32-bit words: member 0x46 = 70, mask 3, sequence 0x44C = 1100 and
    // 2 seconds. The extended body carries the same values, so one set of expectations fits both
    // forms.
    Bytes body = c.code == QvlMsg::QVL_SVC_REQ ? Hex("00000046 00000003 0000044C 00000002")
                                               : SvcReqEx(70, 3, 1100, 2);
    ChildRequest request;
    ASSERT_EQ(DecodeChildRequest(MakeHeader(c.code, kChannel, static_cast<uint32_t>(body.size()), c.param), body,
                                 request),
              kResultOk);
    EXPECT_EQ(request.member_id, 70u);
    EXPECT_EQ(request.sequence, 1100);
    EXPECT_EQ(request.key_frame, c.key_frame);
    EXPECT_EQ(request.audio_only, c.audio_only);
    EXPECT_EQ(request.video_only, c.video_only);
  }
  ChildRequest request;
  // The header announces 20 bytes but the body has one, so decoding must fail on the length
  // instead of reading past the end. The check after it sends a well-formed body under a code that
  // is not a service request.
  EXPECT_EQ(DecodeChildRequest(MakeHeader(QvlMsg::QVL_SVC_REQ_EX, kChannel, 20), Hex("00"), request),
            kResultInvalidLength);
  EXPECT_EQ(DecodeChildRequest(MakeHeader(QvlMsg::QVL_SVC_ACK, kChannel, 4), Hex("00000000"), request),
            kResultUnexpectedMessage);
}

// ---- The answers ----

TEST(ChildAnswers, ProbeLengthsAndText) {
  struct Case {
    Bytes body;
    uint32_t probe;
  };
  // The first word holds options. With 1 a probe is wanted and no length follows, so the default
  // of 65536 applies. With 3 a length follows: 0x64 gives 100, 0x186A0 = 100000 is cut to 65536,
  // and 0 falls back to the default. With 0 there is no probe block, but the text is still sent.
  const Case cases[] = {
      {Hex("00000001"), 65536}, {Hex("00000003 00000064"), 100}, {Hex("00000003 000186A0"), 65536},
      {Hex("00000000"), 0},     {Hex("00000003 00000000"), 65536},
  };
  for (const Case& c : cases) {
    FakeAdmissionChannel channel;
    ChildAnswer answer = Answer(channel, QvlMsg::QVL_INFO_REQ, c.body);
    ASSERT_EQ(answer.result, kResultOk);
    DecodedMessage message = Decoded(answer);
    ASSERT_EQ(message.header.code, QvlMsg::QVL_INFO_RES);
    const auto& info = std::get<InfoResBody>(message.body);
    EXPECT_EQ(info.probe_length, c.probe);
    EXPECT_EQ(info.text, "FSEQ=1000;LSEQ=1300;DEPTH=2;NSERVING=3;UCPU=41;UMEM=52;ATTR=32768;ISPINDEX=7");
    // The probe block is that many bytes of 0xFF, and nothing follows it.
    ASSERT_GE(answer.message.size(), c.probe);
    // The block is checked from the end of the message backwards, which also shows that it comes
    // last.
    for (size_t i = answer.message.size() - c.probe; i < answer.message.size(); ++i) {
      ASSERT_EQ(answer.message[i], 0xFF);
    }
  }
}

TEST(ChildAnswers, MonitorTexts) {
  struct Case {
    uint32_t option;
    bool listed;
    std::vector<ChildStatusRow> children;
    std::string text;
  };
  // Option 1 describes the parents, opening with the server entry under index -1. The second
  // parent's row holds 0 for the requested rate, and its text repeats the 800 of the row before.
  // Option 2 describes the children: mask 0x3 is shown as stream=2, and the sent total is scaled
  // down by 2^20, so 5 << 20 is shown as 5. An unknown option or an unavailable child list still
  // gets an answer, with an empty text.
  const Case cases[] = {
      {1, true, {},
       "idx=-1&parent=0@[127.0.0.1()]:3300;idx=0&parent=0@[127.0.0.1()]:3300&reqbw=800&realbw=700&queue=2&lastseq=1296"
       ";idx=1&parent=61@[127.0.0.2()]:4002&reqbw=800&realbw=0&queue=1&lastseq=1297"},
      {2, true, {}, "prgmid=77"},
      {2, true, {{"62@[127.0.0.3()]:4003", 0x3, 900, 5u << 20}},
       "prgmid=77&child=62@[127.0.0.3()]:4003&stream=2&curbw=900&totalsent=5"},
      {2, false, {}, ""},
      {3, true, {}, ""},
  };
  for (const Case& c : cases) {
    FakeAdmissionChannel channel;
    channel.children = c.children;
    channel.children_listed = c.listed;
    // The option is a big-endian 32-bit word, so a small value sits in the fourth byte. The second
    // word is zero in all cases.
    Bytes body = {0, 0, 0, static_cast<uint8_t>(c.option), 0, 0, 0, 0};
    ChildAnswer answer = Answer(channel, QvlMsg::QVL_MONITOR_REQ, body);
    ASSERT_EQ(answer.result, kResultOk) << c.option;
    // The body is an 8-byte session id, a 4-byte text length and the text, hence 12 bytes besides
    // the header and the text.
    ASSERT_EQ(answer.message.size(), kHeaderSize + 12 + c.text.size()) << c.option;
    MonitorResBody decoded;
    ASSERT_EQ(DecodeHeader(answer.message)->code, QvlMsg::QVL_MONITOR_RES);
    // An empty text has no byte the answer's length check could take: read it field by field.
    BodyReader reader(std::span<const uint8_t>(answer.message).subspan(kHeaderSize));
    uint64_t session = 0;
    uint32_t length = 0;
    ASSERT_TRUE(reader.U64(session) && reader.U32(length));
    EXPECT_EQ(session, kOwnSession);
    std::string text;
    ASSERT_TRUE(reader.Bytes(length, text));
    EXPECT_EQ(text, c.text) << c.option;
  }
}

TEST(ChildAnswers, MemberLists) {
  FakeAdmissionChannel channel;
  ChildAnswer plain = Answer(channel, QvlMsg::QVL_MEMBER_LIST_REQ, Hex("00000046"));
  ASSERT_EQ(plain.result, kResultOk);
  // The plain list is a count followed by 12 bytes a member: IPv4 address, port, attribute and a
  // 32-bit id. Port 4005 is 0FA5 and id 55 is 37. The second id, 0x100000066, keeps only its low
  // half and appears as 66, and the IPv6 address has no place.
  EXPECT_EQ(std::vector<uint8_t>(plain.message.begin() + kHeaderSize, plain.message.end()),
            Hex("00000002  7F000005 0FA5 0012 00000037  7F000006 0FA6 0000 00000066"));
  ChildAnswer ex = Answer(channel, QvlMsg::QVL_MEMBER_LIST_REQ_EX, Hex("0000000000000046"));
  DecodedMessage message = Decoded(ex);
  ASSERT_EQ(message.header.code, QvlMsg::QVL_MEMBER_LIST_RES_EX);
  const auto& list = std::get<MemberListResExBody>(message.body);
  ASSERT_EQ(list.entries.size(), 2u);
  // The extended entry keeps the 64-bit id and the IPv6 address that the plain list loses.
  EXPECT_EQ(list.entries[1], (QVL_PEER_ENTRY_EX{"127.0.0.6", "::1", 4006, 0, 0, 0x100000066ull}));
}

TEST(ChildAnswers, ServiceAnswers) {
  // A granted request returns the decoded request next to the message, so the caller that goes on
  // to serve the child knows, for example, that param 0x01 asked for a key frame. The message body
  // is the single result word 0.
  FakeAdmissionChannel granted;
  ChildAnswer answer = Answer(granted, QvlMsg::QVL_SVC_REQ_EX, SvcReqEx(70, 3, 1100, 2), 0x01);
  EXPECT_EQ(answer.result, kResultOk);
  EXPECT_TRUE(answer.admitted);
  EXPECT_TRUE(answer.request.key_frame);
  EXPECT_EQ(std::vector<uint8_t>(answer.message.begin() + kHeaderSize, answer.message.end()), Hex("00000000"));

  FakeAdmissionChannel refused;
  // Member 62 is already a child. The refusal code is returned as the result, and the requester is
  // still sent a reply saying so.
  answer = Answer(refused, QvlMsg::QVL_SVC_REQ_EX, SvcReqEx(62, 3, 1100, 2));
  EXPECT_EQ(answer.result, kSvcRefused);
  EXPECT_FALSE(answer.admitted);
  EXPECT_EQ(Decoded(answer).header.code, QvlMsg::QVL_SVC_RES);

  // Short of bandwidth, nobody to offer: QVL_SVC_RES 4.
  FakeAdmissionChannel alone;
  alone.bandwidth = false;
  answer = Answer(alone, QvlMsg::QVL_SVC_REQ_EX, SvcReqEx(70, 3, 1250, 3));
  EXPECT_EQ(answer.result, kSvcNoBandwidth);
  DecodedMessage message = Decoded(answer);
  ASSERT_EQ(message.header.code, QvlMsg::QVL_SVC_RES);
  EXPECT_EQ(std::get<SvcResBody>(message.body).result, kSvcNoBandwidth);
  // The search for alternatives has to use the requester's own sequence and queue length, so that
  // the peers offered can serve the position it wants.
  EXPECT_EQ(alone.asked_sequence, 1250);
  EXPECT_EQ(alone.asked_queue_seconds, 3u);
  EXPECT_EQ(alone.asked_max, kMaxRedirectPeers);

  // With peers to offer: at most three, never the requester.
  FakeAdmissionChannel crowded;
  crowded.bandwidth = false;
  // Five alternatives with ids 70 to 74, of which the first has the requester's own id and
  // address. It must be skipped before the list is cut to three, which leaves 71, 72 and 73.
  // Cutting first would leave only two.
  for (uint16_t i = 0; i < 5; ++i) {
    std::u16string address = u"127.0.0." + std::u16string(1, static_cast<char16_t>(u'3' + i));
    crowded.alternatives.push_back(Peer(address.c_str(), static_cast<uint16_t>(4003 + i), 70 + i));
  }
  answer = Answer(crowded, QvlMsg::QVL_SVC_REQ_EX, SvcReqEx(70, 3, 1100, 2));
  EXPECT_EQ(answer.result, kSvcNoBandwidth);
  message = Decoded(answer);
  ASSERT_EQ(message.header.code, QvlMsg::QVL_REDIRECT_INFO_EX);
  const auto& entries = std::get<RedirectInfoExBody>(message.body).entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].ipv4, "127.0.0.4");
  EXPECT_EQ(entries[2].id, 73u);

  // The same request in the plain form must be answered with the plain redirect, whose entries
  // hold a numeric IPv4 address and a 32-bit id; the requester gets the form it asked in.
  Bytes plain_request = Hex("00000046 00000003 0000044C 00000002");
  answer = Answer(crowded, QvlMsg::QVL_SVC_REQ, plain_request);
  message = Decoded(answer);
  ASSERT_EQ(message.header.code, QvlMsg::QVL_REDIRECT_INFO);
  EXPECT_EQ(std::get<RedirectInfoBody>(message.body).entries[0], (QVL_PEER_ENTRY{0x7F000004, 4004, 0, 71}));

  // An alternative's own attribute word never reaches the entries: bit 0 of a plain
  // entry's flags would move the requester's channel.
  FakeAdmissionChannel marked;
  marked.bandwidth = false;
  marked.alternatives.push_back(Peer(u"127.0.0.9", 4009, 79));
  // Bit 0 is set in this value, so copying the word into an entry's flags would be visible in
  // either form of the redirect.
  marked.alternatives.back().attr = 0x8011;
  message = Decoded(Answer(marked, QvlMsg::QVL_SVC_REQ_EX, SvcReqEx(70, 3, 1100, 2)));
  ASSERT_EQ(message.header.code, QvlMsg::QVL_REDIRECT_INFO_EX);
  EXPECT_EQ(std::get<RedirectInfoExBody>(message.body).entries.at(0).flags, 0);
  EXPECT_EQ(std::get<RedirectInfoExBody>(message.body).entries.at(0).attributes, 0u);
  message = Decoded(Answer(marked, QvlMsg::QVL_SVC_REQ, plain_request));
  ASSERT_EQ(message.header.code, QvlMsg::QVL_REDIRECT_INFO);
  EXPECT_EQ(std::get<RedirectInfoBody>(message.body).entries.at(0), (QVL_PEER_ENTRY{0x7F000009, 4009, 0, 79}));

  // A stopped channel produces no message at all, so the caller has to look at the result before
  // it sends anything.
  FakeAdmissionChannel stopped;
  stopped.stopped = true;
  answer = Answer(stopped, QvlMsg::QVL_SVC_REQ_EX, SvcReqEx(70, 3, 1100, 2));
  EXPECT_EQ(answer.result, kResultAlreadyStopped);
  EXPECT_TRUE(answer.message.empty());
}

TEST(ChildAnswers, Acknowledgement) {
  // Starts at a value that is not expected anywhere, so the 0 checked below must have come from
  // the message body.
  uint32_t ack = 7;
  EXPECT_EQ(TakeChildAck(kChannel, kProtocolVersion, MakeHeader(QvlMsg::QVL_SVC_ACK, kChannel, 4), Hex("00000000"), ack),
            kResultOk);
  EXPECT_EQ(ack, 0u);
  // A result word of all ones is well formed but tells the node to discard the child, so it is
  // reported through the return value. The calls after it each break one thing: the message code,
  // the channel and the length.
  EXPECT_EQ(TakeChildAck(kChannel, kProtocolVersion, MakeHeader(QvlMsg::QVL_SVC_ACK, kChannel, 4), Hex("FFFFFFFF"), ack),
            kSvcAckDiscard);
  EXPECT_EQ(TakeChildAck(kChannel, kProtocolVersion, MakeHeader(QvlMsg::QVL_SVC_RES, kChannel, 4), Hex("00000000"), ack),
            kResultUnexpectedMessage);
  EXPECT_NE(TakeChildAck(kChannel, kProtocolVersion, MakeHeader(QvlMsg::QVL_SVC_ACK, 78, 4), Hex("00000000"), ack),
            kResultOk);
  EXPECT_EQ(TakeChildAck(kChannel, kProtocolVersion, MakeHeader(QvlMsg::QVL_SVC_ACK, kChannel, 2), Hex("0000"), ack),
            kResultInvalidLength);
}

// ---- The caps on queries ----

TEST(QueryCaps, PerSourceTable) {
  // This clock moves only when the test advances it, so periods and refusals of many seconds pass
  // without waiting and the outcome does not depend on the machine's speed.
  wex::ManualSteadyClock clock;
  QueryLimits::Caps caps;
  // The caps are small enough for a few steps to reach each of them. The refusal lasts six
  // periods, which lets the table tell the end of a period from the end of a refusal.
  caps.period_ms = 10'000;
  caps.probes = 3;
  caps.probe_bytes = 150'000;
  caps.member_lists = 2;
  caps.monitors = 2;
  caps.refusal_ms = 60'000;
  caps.sources = 3;
  QueryLimits limits(caps, clock.clock());
  using Q = QueryLimits::Query;
  struct Step {
    const char* name;
    int64_t advance_ms;
    const char* source;
    Q kind;
    uint64_t bytes;
    bool admitted;
  };
  // Two probes use 131072 bytes; a third would make 196608, above 150000, so it is refused
  // although three probes are allowed. That source is then barred for every kind of query. After
  // 20 s the period is over but the refusal is not; at 65 s, past the 60 s, it is answered again.
  // With three sources known, a newcomer takes the place of an idle one, but never of a source
  // still barred, as otherwise a source could clear its refusal by being pushed out of the table.
  const Step steps[] = {
      {"first probe", 0, "127.0.0.3", Q::kProbe, 65536, true},
      {"second probe", 0, "127.0.0.3", Q::kProbe, 65536, true},
      {"third probe passes the byte cap", 0, "127.0.0.3", Q::kProbe, 65536, false},
      {"refused for every kind now", 0, "127.0.0.3", Q::kMonitor, 0, false},
      {"another source is not", 0, "127.0.0.4", Q::kMemberList, 0, true},
      {"still refused after the period", 20'000, "127.0.0.3", Q::kProbe, 100, false},
      {"answered after the refusal", 45'000, "127.0.0.3", Q::kProbe, 100, true},
      {"the other source again", 0, "127.0.0.4", Q::kMonitor, 0, true},
      {"member lists: two a period", 0, "127.0.0.5", Q::kMemberList, 0, true},
      {"", 0, "127.0.0.5", Q::kMemberList, 0, true},
      {"the third is refused", 0, "127.0.0.5", Q::kMemberList, 0, false},
      {"a full table makes room for a newcomer", 0, "127.0.0.6", Q::kMonitor, 0, true},
      {"the refused source is kept", 0, "127.0.0.5", Q::kMemberList, 0, false},
      {"the source idle longest went", 0, "127.0.0.3", Q::kProbe, 100, true},
      {"idle sources make room", 70'000, "127.0.0.7", Q::kMonitor, 0, true},
  };
  for (const Step& step : steps) {
    // The table counts in milliseconds and the clock in nanoseconds.
    clock.Advance(step.advance_ms * 1000000);
    EXPECT_EQ(limits.Admit(step.source, step.kind, step.bytes), step.admitted) << step.name;
  }
  // The table of sources must stay within its cap of three, although five addresses have asked.
  EXPECT_LE(limits.SourceCount(), 3u);
}

TEST(QueryCaps, RefusedQueryGetsNoAnswer) {
  wex::ManualSteadyClock clock;
  QueryLimits::Caps caps;
  caps.probes = 100;
  // The request asks for the largest possible length, which the answer cuts to 65536. The cut
  // length is what is charged, so exactly three of the ten probes fit. The probe count is set high
  // to keep it from deciding.
  caps.probe_bytes = 3 * 65536;
  QueryLimits limits(caps, clock.clock());
  FakeAdmissionChannel channel;
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    ChildAnswer answer = Answer(channel, QvlMsg::QVL_INFO_REQ, Hex("00000003 FFFFFFFF"), 0, &limits);
    // A refusal by the limits is not an error: the result stays OK, and the refused flag with an
    // empty message tells the caller to send nothing.
    EXPECT_EQ(answer.result, kResultOk);
    if (!answer.refused) {
      ++answered;
    } else {
      EXPECT_TRUE(answer.message.empty());
    }
  }
  EXPECT_EQ(answered, 3);
  // Service requests are never capped here: a real child still joins.
  ChildAnswer join = Answer(channel, QvlMsg::QVL_SVC_REQ_EX, SvcReqEx(70, 3, 1100, 2), 0, &limits);
  EXPECT_TRUE(join.admitted);
}

// Many addresses that ask once each, again and again, never lock a newcomer out; a
// source refused for passing a cap stays refused however the table churns.
TEST(QueryCaps, AddressesAskingOnceEachDoNotLockNewcomersOut) {
  wex::ManualSteadyClock clock;
  QueryLimits::Caps caps;
  QueryLimits limits(caps, clock.clock());
  using Q = QueryLimits::Query;
  // One query more than the cap, so the last one bars this source. The queries carry no bytes,
  // which leaves the count as the only cap that can be passed.
  for (uint32_t i = 0; i <= caps.probes; ++i) limits.Admit("192.0.2.1", Q::kProbe, 0);
  ASSERT_FALSE(limits.Admit("192.0.2.1", Q::kProbe, 0));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1100; ++i) {
      // Splitting the counter into two parts gives each of the 1100 queries of a round a different
      // address, and the round number keeps the rounds apart as well.
      const std::string source = "10." + std::to_string(round) + "." + std::to_string(i / 256) + "." +
                                 std::to_string(i % 256);
      limits.Admit(source, Q::kProbe, 65536);
    }
    // The newcomer must find room right after the crowd, while the barred source asked about next
    // must not have lost its entry to it. Both are checked in every round, so the refusal is seen
    // to outlast several turnovers of the table.
    EXPECT_TRUE(limits.Admit("203.0.113." + std::to_string(round), Q::kProbe, 65536)) << "round " << round;
    EXPECT_FALSE(limits.Admit("192.0.2.1", Q::kProbe, 0)) << "round " << round;
    EXPECT_LE(limits.SourceCount(), caps.sources);
    clock.Advance(10'000 * 1'000'000ll);
  }
}

// Every IPv6 prober has its own count, keyed by its connection's address.
TEST(QueryCaps, IPv6SourcesAreCountedApart) {
  wex::ManualSteadyClock clock;
  QueryLimits::Caps caps;
  caps.probes = 2;
  QueryLimits limits(caps, clock.clock());
  FakeAdmissionChannel channel;
  // These peers have no IPv4 address. If sources were told apart by that field alone, both IPv6
  // peers would share one empty key and the second would be refused for the first one's probes.
  auto from = [](const char16_t* ipv6) {
    CQVLPeer peer;
    peer.ipv6 = ipv6;
    peer.port = 40001;
    return peer;
  };
  // The options are 0, so no probe block is requested and only the count cap of two can refuse a
  // query.
  const Bytes probe = Hex("00000000 00000000");
  for (uint32_t i = 0; i < caps.probes; ++i) {
    EXPECT_FALSE(Answer(channel, QvlMsg::QVL_INFO_REQ, probe, 0, &limits, from(u"2001:db8::1")).refused);
  }
  EXPECT_TRUE(Answer(channel, QvlMsg::QVL_INFO_REQ, probe, 0, &limits, from(u"2001:db8::1")).refused);
  // After the first address has used up its two probes, a different IPv6 address and an IPv4
  // requester are still answered, each on a count of its own.
  EXPECT_FALSE(Answer(channel, QvlMsg::QVL_INFO_REQ, probe, 0, &limits, from(u"2001:db8::2")).refused);
  EXPECT_FALSE(Answer(channel, QvlMsg::QVL_INFO_REQ, probe, 0, &limits, Requester()).refused);
}

}  // namespace
}  // namespace qvl
