// The self notice against the QVL server imitation and a scripted server on loopback:
// the notification that arrives, the addresses the answer sets, answers refused, a
// silent server, and the spacing of notices.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "channel/peer_notify.h"
#include "channel_test_env.h"
#include "settings/default_identity.h"
#include "settings/engine_settings.h"
#include "settings/user_info.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "testing/qvl/scripted_peer.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;
using testsupport::qvl::ScriptedPeer;

// Distinct from the 78 used in one scripted answer below, which must be refused as belonging to
// another channel.
constexpr uint64_t kChannel = 77;

// Stands in for the channel that SendSelfNotice drives. It supplies fixed fields and records what
// comes back: each attempt adds its timeout mode to `modes`, so that vector gives both the number
// and the order of attempts.
class NoticeChannel : public PeerNotifyChannel {
 public:
  // `params` is built from `settings`, so `settings` has to stay declared above it: members are
  // initialised in declaration order, whatever the initialiser list says.
  explicit NoticeChannel(uint16_t server_port) : params(settings) {
    server.ipv4 = u"127.0.0.1";
    server.port = server_port;
    fields.upload_kbps = 900;
    fields.port = 5000;
    fields.server_streams = 4;
  }
  bool IsStopped() override { return stopped; }
  uint64_t GetChID() override { return kChannel; }
  // Wider than 32 bits (2^32 + 9), so a session id cut to 32 bits would arrive as 9 and fail the
  // comparison on the server side.
  uint64_t SessionId() override { return 0x100000009ull; }
  const CQVLSysParam& Params() override { return params; }
  const CQVLPeer& ServerRecord() override { return server; }
  PeerNotifyFields NotifyFields() override { return fields; }
  bool Ipv6Enabled() override { return false; }
  // Runs once for each attempt before its socket is used. Connect, send and receive get the same
  // limit, picked by mode, so a test can bound a whole attempt through the two public fields.
  void ApplyNoticeTimeouts(CWexSocket& socket, int mode) override {
    modes.push_back(mode);
    socket.m_connectTimeout = socket.m_sendTimeout = socket.m_recvTimeout =
        mode == kNoticeShortTimeouts ? short_timeout_ms : long_timeout_ms;
  }
  void SetPublicAddresses(const std::u16string& ipv4, const std::u16string& ipv6) override {
    if (!ipv4.empty()) public_ipv4 = ipv4;
    if (!ipv6.empty()) public_ipv6 = ipv6;
  }

  CQVLSettings settings;
  CQVLSysParam params;
  CQVLPeer server;
  PeerNotifyFields fields;
  bool stopped = false;
  // A server that answers is waited for as long as a loaded machine needs; only the
  // silent server's test shortens these, as nothing is meant to arrive there.
  int short_timeout_ms = 30000;
  int long_timeout_ms = 30000;
  std::vector<int> modes;
  // A starting value that no answer in these tests carries, so any change to it can be traced to
  // the notice.
  std::u16string public_ipv4 = u"10.9.9.9";
  std::u16string public_ipv6;
};

// Builds a whole wire message, header included, as the scripted server sends its bytes unaltered.
// Passing another `chid` gives a well-formed answer addressed to the wrong channel.
std::vector<uint8_t> Answer(uint16_t code, const MessageBody& body, uint64_t chid = kChannel) {
  std::vector<uint8_t> wire;
  EXPECT_EQ(BuildMessage(code, chid, body, wire), kResultOk);
  return wire;
}

TEST(PeerNotify, TheImitationReadsTheNotificationAndAnswersTheAddressItSees) {
  QvlServerImitation imitation;
  ASSERT_TRUE(imitation.Start());
  NoticeChannel channel(imitation.port());
  EXPECT_EQ(SendSelfNotice(channel), kResultOk);
  // One entry means the first attempt was accepted and no long attempt followed.
  EXPECT_EQ(channel.modes, std::vector<int>{kNoticeShortTimeouts});
  EXPECT_EQ(channel.public_ipv4, u"127.0.0.1");

  // Waiting comes before reading the list, and the size check then proves that the notice was sent
  // once, not merely at least once.
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_PEER_NOTIFY_EX, 1, 10s));
  auto received = imitation.Messages(QvlMsg::QVL_PEER_NOTIFY_EX);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header.chid, kChannel);
  const auto& notice = std::get<PeerNotifyExBody>(received[0].message);
  EXPECT_EQ(notice.session_id, 0x100000009ull);
  EXPECT_EQ(notice.event, kPeerNotifyEvent);
  // The values 900, 5000 and 4 come from the NoticeChannel constructor; the fields it leaves alone
  // appear as 0 rather than being left out. The comparison is exact, so the order of the keys
  // counts too.
  EXPECT_EQ(notice.text, "BWUP=900;BWDN=0;ATTR=0;PORT=5000;SVRSTREAM=4;DEPTH=0;USTAT=0;ISPINDEX=0");
  imitation.Stop();
}

// One server serves every row. Its raw answer is replaced before a new NoticeChannel is made, so
// neither modes nor addresses carry over from the row before.
TEST(PeerNotify, AnswersOfAScriptedServer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> answer;
    uint32_t result;
    std::vector<int> modes;
    std::u16string ipv4, ipv6;
  };
  const std::vector<int> once{kNoticeShortTimeouts};
  // A refused answer does not end the notice: it is tried again with the long timeouts, gets the
  // same answer, and the refusal becomes the result.
  const std::vector<int> twice{kNoticeShortTimeouts, kNoticeLongTimeouts};
  const Case cases[] = {
      {"a name for an address", Answer(QvlMsg::QVL_PEER_INFO, PeerInfoBody{0, "host.example", ""}),
       kResultInvalidArgument, twice, u"10.9.9.9", u""},
      {"a name for the IPv6 address", Answer(QvlMsg::QVL_PEER_INFO, PeerInfoBody{0, "203.0.113.5", "v6.example"}),
       kResultInvalidArgument, twice, u"10.9.9.9", u""},
      {"only an IPv6 address", Answer(QvlMsg::QVL_PEER_INFO, PeerInfoBody{1, "", "2001:db8::5"}), kResultOk, once,
       u"10.9.9.9", u"2001:db8::5"},
      {"an alert", Answer(QvlMsg::ALERT, AlertBody{0xE0000101}), kResultInvalidLength, twice, u"10.9.9.9", u""},
      {"another answer", Answer(QvlMsg::QVL_SVC_RES, SvcResBody{0}), kResultUnexpectedMessage, twice, u"10.9.9.9",
       u""},
      {"another channel", Answer(QvlMsg::QVL_PEER_INFO, PeerInfoBody{0, "203.0.113.5", ""}, 78), kResultInvalidHeader,
       twice, u"10.9.9.9", u""},
      {"a short body", Answer(QvlMsg::QVL_PEER_INFO, RawBody{std::vector<uint8_t>(83, 0)}), kResultInvalidLength, twice,
       u"10.9.9.9", u""},
  };
  ScriptedPeer server;
  ASSERT_TRUE(server.Start("127.0.0.1"));
  for (const Case& c : cases) {
    // The answer is tied to the notify code, so both attempts of a refused row receive the same
    // bytes.
    server.SetRawAnswer(QvlMsg::QVL_PEER_NOTIFY_EX, c.answer);
    NoticeChannel channel(server.port());
    EXPECT_EQ(SendSelfNotice(channel), c.result) << c.name;
    EXPECT_EQ(channel.modes, c.modes) << c.name;
    EXPECT_EQ(channel.public_ipv4, c.ipv4) << c.name;
    EXPECT_EQ(channel.public_ipv6, c.ipv6) << c.name;
  }
  server.Stop();
}

// With no answer coming, each attempt has to run into its receive limit, here 200 ms and then 400
// ms. The addresses must come through unchanged.
TEST(PeerNotify, ASilentServerGetsTheShortThenTheLongAttempt) {
  QvlServerImitation imitation;
  imitation.SetSilent(true);
  ASSERT_TRUE(imitation.Start());
  NoticeChannel channel(imitation.port());
  channel.short_timeout_ms = 200;
  channel.long_timeout_ms = 400;
  // Which error a timeout gives is left open; what matters is that silence is not taken for
  // success.
  EXPECT_NE(SendSelfNotice(channel), kResultOk);
  EXPECT_EQ(channel.modes, (std::vector<int>{kNoticeShortTimeouts, kNoticeLongTimeouts}));
  // Silent means without an answer, not without reading: both attempts deliver a complete
  // notification.
  EXPECT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_PEER_NOTIFY_EX, 2, 10s));
  EXPECT_EQ(channel.public_ipv4, u"10.9.9.9");
  imitation.Stop();
}

// The stop is checked before an attempt begins. No timeouts are applied, so port 1 is not
// contacted and does not need a listener.
TEST(PeerNotify, AStoppedChannelSendsNothing) {
  NoticeChannel channel(1);
  channel.stopped = true;
  EXPECT_EQ(SendSelfNotice(channel), kResultAlreadyStopped);
  EXPECT_TRUE(channel.modes.empty());
}

// Runs the notice through a real channel and its threads instead of the NoticeChannel double, from
// the start of the thread to the address that ends up in the channel's own member description.
TEST(PeerNotify, TheChannelsNoticeSetsItsOwnAddressAndItsThreadsEndWithIt) {
  QvlServerImitation imitation;
  ASSERT_TRUE(imitation.Start());
  testing_channel::ChannelEnv env;
  auto channel = env.Make();
  channel->SetChannelIds(kChannel);
  channel->EditSelfEntry([](CQVLPeer& self) { self.ipv4 = u"10.9.9.9"; });
  channel->EditServerEntry().ipv4 = u"127.0.0.1";
  channel->EditServerEntry().port = imitation.port();
  ASSERT_EQ(channel->StartSelfUpdateThread(), kResultOk);
  // Forced, so the outcome does not depend on how the environment's clock relates to the last
  // notice. The unforced call right after it falls inside the interval and is refused.
  EXPECT_TRUE(channel->StartSelfNotice(true));
  EXPECT_FALSE(channel->StartSelfNotice(false)) << "too soon after the last";
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_PEER_NOTIFY_EX, 1, 10s));
  // The answer lands on the notice thread; the own description reads it under its lock.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The wait above ends when the server has received the notice, which can be before the channel
  // has handled the answer, hence the polling up to a deadline.
  while (channel->Gossip().RefreshOwnMember()->peer.ipv4 != u"127.0.0.1" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(channel->Gossip().RefreshOwnMember()->peer.ipv4, u"127.0.0.1");
  channel.reset();  // joins the self-update and notice threads

  // Forcing overrides the spacing of notices but not the operating mode. A new channel is needed
  // because the first is gone.
  env.settings.SetOpMode(kOpModeRelay);
  EXPECT_FALSE(env.Make()->StartSelfNotice(true)) << "server-relay operation sends no notices";
  imitation.Stop();
}

// The plain notice a real channel builds names the user: the login's id and nickname, or
// without a login the host's defaults, an empty one left out.
TEST(PeerNotify, ThePlainNoticeNamesTheUserFromTheLoginElseTheDefaults) {
  testing_channel::ChannelEnv env;
  auto channel = env.Make();
  channel->SetChannelIds(kChannel);
  // The plain form carries 32 bits of the session id: 0x500000006 is read back as 6 below.
  channel->SetSessionId(0x500000006);
  CQVLUserInfo& user = CQVLUserInfo::Instance();
  // Builds the plain notice from the channel's current state and decodes it again, so each call
  // reflects the login or defaults in force at that moment. A body of another type gives "(none)",
  // which contains no ID and fails the searches for one.
  auto text = [&] {
    std::vector<uint8_t> wire;
    EXPECT_EQ(create_QVL_PEER_NOTIFY(channel->Notice(), wire), kResultOk);
    const QVL_MSG_HEADER header = *DecodeHeader(wire);
    EXPECT_EQ(header.code, QvlMsg::QVL_PEER_NOTIFY);
    EXPECT_EQ(header.chid, kChannel);
    DecodeResult decoded = DecodeMessage(header, std::span<const uint8_t>(wire).subspan(kHeaderSize));
    const auto* body = std::get_if<PeerNotifyBody>(&decoded.message.body);
    if (body == nullptr) return std::string("(none)");
    EXPECT_EQ(body->session_id, 6u);
    EXPECT_EQ(body->event, kPeerNotifyEvent);
    return body->text;
  };

  SetDefaultPeloID(u"guest");
  SetDefaultNickname(u"");
  std::string plain = text();
  // Searching for the neighbours as well shows that ATTR follows the id directly, with no empty
  // NICKNAME between them.
  EXPECT_NE(plain.find(";ID=guest;ATTR="), std::string::npos) << plain;
  EXPECT_EQ(plain.find("NICKNAME="), std::string::npos) << plain;

  // From here a login exists, and its id and nickname take the place of the default "guest".
  ASSERT_EQ(user.ParseAuth(u"RZ_CU=c;TS=t;HTS=h;PROF=p"), 0u);
  user.SetUserInfo(u"kim", u"12", u"Kim Lee");
  plain = text();
  // The space in the nickname is percent-encoded.
  EXPECT_NE(plain.find(";ID=kim;NICKNAME=Kim%20Lee;ATTR="), std::string::npos) << plain;

  // The engine's own form never names the user.
  std::vector<uint8_t> ex;
  ASSERT_EQ(create_QVL_PEER_NOTIFY_EX(channel->Notice(), ex), kResultOk);
  // The raw bytes of the whole message are searched, so the name would be found wherever it stood.
  EXPECT_EQ(std::string(ex.begin(), ex.end()).find("NICKNAME"), std::string::npos);

  // The user record and the default id are shared by the whole process; they are put back so that
  // later tests do not start with this login.
  user.Reset();
  SetDefaultPeloID(u"");
}

TEST(PeerNotify, NoticesAreSpacedUnlessForced) {
  struct Case {
    uint64_t now, last;
    bool force, due;
  };
  // The interval is 5000 and its end is included: 14999 - 10000 = 4999 is too soon, 15000 - 10000
  // = 5000 is due. In the last row now lies before last; an unsigned difference would wrap to a
  // huge value and look due, so this order has to be handled separately.
  const Case cases[] = {
      {10000, 0, false, true}, {14999, 10000, false, false}, {15000, 10000, false, true},
      {14999, 10000, true, true}, {9000, 10000, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelfNoticeDue(c.now, c.last, c.force, 5000), c.due) << c.now << " " << c.last << " " << c.force;
  }
}

}  // namespace
}  // namespace qvl
