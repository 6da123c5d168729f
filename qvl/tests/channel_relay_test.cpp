// The channel as a relay: the self notice's frequency rule and disconnected case against
// the QVL server imitation on loopback, the latency estimate, and the admission figures
// a fresh channel gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <mutex>
#include <thread>

#include "channel_test_env.h"
#include "settings/engine_tasks.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using testing_channel::ChannelEnv;
using testsupport::qvl::QvlServerImitation;

// Set as the channel's id and put into the request headers, so that both sides agree.
constexpr uint64_t kChannel = 77;

// The other parts of the relay role, recorded: the notice is a fixed QVL_PEER_NOTIFY_EX.
struct FakeLinks : RelayLinks {
  // The one answer a test can vary; it shows up as NSERVING in the probe text and in the relay
  // figures.
  int32_t ServingStreamCount() override { return serving; }
  // Clears the list and reports success, which means a known absence of children rather than a
  // failed query.
  bool ChildStatusRows(std::vector<ChildStatusRow>& out) override {
    out.clear();
    return true;
  }
  uint32_t SendToRandomChildren(std::span<const uint8_t>, std::span<const uint8_t>, int32_t,
                                const std::vector<const CQVLPeer*>&) override {
    return 0;
  }
  bool IsParent(const CQVLPeer&) override { return false; }
  uint32_t SendToRandomParents(std::span<const uint8_t>, std::span<const uint8_t>, int32_t,
                               const std::vector<const CQVLPeer*>&) override {
    return 0;
  }
  int32_t serving = 0;
};

// Writes the peer info body field by field, with both addresses in fixed-width text fields. The
// IPv6 field is written even when empty, since the layout has no optional parts.
std::vector<uint8_t> PeerInfoBody() {
  BodyWriter body;
  body.U32(1);
  body.Text("127.0.0.2", kIpv4TextField);
  body.Text("", kIpv6TextField);
  return body.Take();
}

// A channel wired to a running server imitation. The server is started first because its port is
// known only then.
struct Relay {
  Relay() {
    EXPECT_TRUE(server.Start("127.0.0.1"));
    channel = env.Make();
    channel->SetChannelIds(kChannel);
    channel->SetSessionId(0x4242);
    channel->ServerEntry().ipv4 = u"127.0.0.1";
    channel->ServerEntry().port = server.port();
    channel->SetRelayLinks(&links);
  }
  // The channel goes first: it holds a pointer to `links` and may still have a notice under way to
  // the server. Left to member destruction it would outlive the Stop call in this body.
  ~Relay() {
    channel.reset();
    server.Stop();
  }
  QvlServerImitation server;
  ChannelEnv env;
  FakeLinks links;
  std::unique_ptr<CQVLChannel> channel;
};

TEST(ChannelRelay, SelfNoticeFrequency) {
  Relay relay;
  relay.server.SetPeerNotifyAnswer(QvlMsg::QVL_PEER_INFO, PeerInfoBody());
  EXPECT_TRUE(relay.channel->StartSelfNotice(true));
  // The clock counts nanoseconds, so this is 4999 ms, one short of the interval.
  relay.env.clock.Advance(4999'000'000);
  EXPECT_FALSE(relay.channel->StartSelfNotice(false));
  EXPECT_TRUE(relay.channel->StartSelfNotice(true));  // forced: runs anyway
  // Exactly 5000 ms after the forced notice, which counts as the last one; the end of the interval
  // is included.
  relay.env.clock.Advance(5000'000'000);
  EXPECT_TRUE(relay.channel->StartSelfNotice(false));
  // The first, the forced and the spaced notice make three; the refused call adds none. Sending
  // runs apart from the calls, so their arrival has to be waited for.
  EXPECT_TRUE(relay.server.WaitForMessages(QvlMsg::QVL_PEER_NOTIFY_EX, 3, std::chrono::seconds(30)));

  // Server-relay operation sends none.
  relay.env.settings.SetOpMode(kOpModeRelay);
  EXPECT_FALSE(relay.channel->StartSelfNotice(true));
}

// A network mode of -1 makes the notice stop the channel with the disconnected error instead of
// just declining to send.
TEST(ChannelRelay, DisconnectedSelfNoticeStopsTheChannel) {
  Relay relay;
  CQVLEngine& engine = CQVLEngine::GetInstance();
  // The engine is one shared object, so its mode is saved here and put back straight after the
  // call, before the checks.
  const int32_t mode = engine.GetNetworkMode();
  engine.SetNetworkMode(-1);
  EXPECT_FALSE(relay.channel->StartSelfNotice(true));
  engine.SetNetworkMode(mode);
  EXPECT_TRUE(relay.channel->stopped());
  EXPECT_EQ(relay.channel->LastError(), kResultDisconnected);
  // The network mode is normal again at this point, so the refusal comes from the stopped state
  // alone.
  EXPECT_FALSE(relay.channel->StartSelfNotice(true));  // stopped: nothing more
}

TEST(ChannelRelay, LatencyEstimate) {
  struct Case {
    int64_t server_last;
    uint64_t seconds;
    int32_t rate;
    int64_t own_final;
    int64_t latency;
  };
  // The expected sequence is server_last + (seconds + 1) * rate, so 1000 + 10 * 30 = 1300 in the
  // third row. The shortfall is divided by the rate and rounded down: 300 / 30 gives 10, while 299
  // / 30 gives 9. Being ahead counts as 0, and -1 stands for unknown.
  const Case cases[] = {
      {1000, 0, 30, 1030, 0},   // at the expected sequence
      {1000, 0, 30, 1100, 0},   // ahead of it
      {1000, 9, 30, 1000, 10},  // expected 1300: 300 behind at 30 a second
      {1000, 9, 30, 1001, 9},
      {1000, 9, 30, 0, -1},     // nothing queued
      {1000, 9, 0, 500, -1},    // no rate yet: unknown, not a division by zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateLatency(c.server_last, c.seconds, c.rate, c.own_final), c.latency)
        << c.server_last << " " << c.seconds << " " << c.own_final;
  }
}

TEST(ChannelRelay, FreshChannelFigures) {
  Relay relay;
  // An unusual count, so that finding 7 in the figures, the probe state and the answer text proves
  // they all ask the links.
  relay.links.serving = 7;
  RelayFigures figures = relay.channel->CollectRelayFigures();
  EXPECT_FALSE(figures.stopped);
  EXPECT_TRUE(figures.has_children);
  EXPECT_EQ(figures.serving_streams, 7);
  EXPECT_EQ(figures.max_relay, relay.env.settings.GetMaxRelay());
  EXPECT_TRUE(figures.in_streams.empty());
  // Not opened: no parent set yet, so a service request is refused (result 1).
  EXPECT_FALSE(relay.channel->Relay().HasPeerContainers());
  InfoState state = relay.channel->Relay().ProbeState();
  EXPECT_EQ(state.first_seq, 0);
  EXPECT_EQ(state.last_seq, 0);
  EXPECT_EQ(state.depth, 128);
  EXPECT_EQ(state.n_serving, 7);
  EXPECT_FALSE(relay.channel->IsItTooLate());

  // The channel's own answers through the serving side's view.
  CQVLPeer requester;
  requester.ipv4 = u"127.0.0.3";
  BodyWriter request;
  EncodeBody(SvcReqExBody{70, 3, 0, 2}, request);
  std::vector<uint8_t> body = request.Take();
  // The refusal is carried in `result`; no message needs decoding here.
  ChildAnswer refused = AnswerChildRequest(relay.channel->Relay(), requester, false,
                                           MakeHeader(QvlMsg::QVL_SVC_REQ_EX, kChannel, 24), body);
  EXPECT_EQ(refused.result, kSvcRefused);
  // Two big-endian 32-bit numbers, 3 and 10. The second comes back as the probe length.
  std::vector<uint8_t> probe = {0, 0, 0, 3, 0, 0, 0, 10};
  ChildAnswer info = AnswerChildRequest(relay.channel->Relay(), requester, false,
                                        MakeHeader(QvlMsg::QVL_INFO_REQ, kChannel, 8), probe);
  // A probe is answered even though the service request was refused. The check is fatal because
  // the lines below decode the message without testing for an empty one.
  ASSERT_EQ(info.result, 0u);
  DecodeResult decoded = DecodeMessage(*DecodeHeader(info.message),
                                       std::span<const uint8_t>(info.message).subspan(kHeaderSize));
  ASSERT_EQ(decoded.result, 0u);
  const auto& answer = std::get<InfoResBody>(decoded.message.body);
  EXPECT_EQ(answer.probe_length, 10u);
  // The prefix is 38 characters long and stops inside the next key, so the values after it are
  // left open.
  EXPECT_EQ(answer.text.substr(0, 38), "FSEQ=0;LSEQ=0;DEPTH=128;NSERVING=7;UCP");
}

}  // namespace
}  // namespace qvl
