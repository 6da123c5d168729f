// The viewer start-up against the QVL server imitation on loopback: the description,
// alerts, redirections, a silent server, the sub-stream count and the thread start order.
#include "channel/viewer_startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "channel/data_gathering.h"
#include "settings/engine_settings.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "viewer_test_channel.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using testing_viewer::ViewerTestChannel;
using testsupport::qvl::QvlServerImitation;
using testsupport::qvl::ViewerStartAnswer;

// Each test gives one or more loopback servers a prepared answer, runs OpenViewer on the calling
// thread against a ViewerTestChannel, and then compares the result code, the channel's recorded
// events and fields, and the messages the servers received. The answer has to be set before
// OpenViewer, which returns once the start-up has succeeded or failed. Servers keep counting
// messages for their whole life, so tests that share one over several openings check totals. The
// session id below is planted in the channel descriptions and looked for again in the viewer's own
// record and in its peer-list request.
constexpr uint64_t kSession = 0x5151;

// `substreams` travels in the message header, not in the description, so a test can pair a valid
// body with an out-of-range count. `bropt` is the one description field that varies; the rest
// stays zero.
ViewerStartAnswer ChannelInfo(uint8_t substreams, uint64_t bropt = 0) {
  ViewerStartAnswer answer;
  answer.substreams = substreams;
  ::QVL_CHANNEL_INFO description{};
  description.bropt = bropt;
  // The body comes from the production encoder, so it follows the wire layout by itself. The check
  // is an EXPECT because a fatal assertion does not compile in a function that returns a value.
  EXPECT_EQ(wire::BuildChannelInfoEx({1, 2, kSession}, "127.0.0.1", "", description, "", answer.channel_info),
            kResultOk);
  return answer;
}

// Names a single next server by IPv4 address and port. A real `channel_id` replaces the viewer's
// id, while kKeepChannelId leaves it as it is; tests that need a longer list append the entry of a
// second call.
ViewerStartAnswer Redirect(const QvlServerImitation& to, uint64_t channel_id) {
  ViewerStartAnswer answer;
  answer.kind = ViewerStartAnswer::Kind::kRedirect;
  QVL_PEER_ENTRY_EX entry;
  entry.ipv4 = to.address();
  entry.port = to.port();
  entry.id = channel_id;
  answer.redirect.entries.push_back(entry);
  return answer;
}

// Leaves the alternative host, the password and the mode at their defaults, so a test sets just
// the argument it is about.
ViewerOpenArgs At(const QvlServerImitation& server, uint64_t channel_id, uint64_t attribute = 0) {
  ViewerOpenArgs args;
  args.host = UTF8ToWide(server.address());
  args.port = server.port();
  args.channel_id = channel_id;
  args.attribute = attribute;
  return args;
}

struct Imitation : QvlServerImitation {
  // The server must listen before its port can be put into arguments or redirections. A
  // constructor cannot hold a fatal assertion, hence EXPECT.
  Imitation() { EXPECT_TRUE(Start("127.0.0.1")); }
};

TEST(ViewerStartup, WithNoCandidateEverySubStreamGoesToTheServerAndTheThreadsStartInOrder) {
  Imitation server;
  server.SetViewerStartAnswer(ChannelInfo(4));
  ListResExBody list;
  list.first_seq = 100;
  list.last_seq = 1000;
  server.SetPeerList(list);
  ViewerTestChannel channel;
  channel.password = "kept";

  ASSERT_EQ(OpenViewer(channel, At(server, 77, 0x8000)), kResultOk);
  // The order is part of the contract: the description is taken before in-streams are created,
  // parents are opened before gathering starts, and the other threads and serving follow. A
  // reordered start-up fails here even if it still returns kResultOk.
  EXPECT_EQ(channel.Events(),
            (std::vector<std::string>{"candidates", "info", "in-streams 4", "parents", "gathering", "peer-list",
                                      "self-update", "serving", "clear statistics", "self notice"}));
  ASSERT_EQ(channel.parents.size(), 4u);
  for (const std::string& parent : channel.parents) EXPECT_EQ(parent, channel.server.ToString());
  // The sequence handed to OpenParents has to be the one stored as the initial request sequence.
  EXPECT_EQ(channel.parentsFrom, channel.initialSeq);
  EXPECT_EQ(channel.serverFirst, 100);
  EXPECT_EQ(channel.serverLast, 1000);
  EXPECT_NE(channel.startTick, 0u);
  EXPECT_EQ(channel.self.peerId, kSession);
  // The channel's own record begins with port 0, so 12000 shows that the start-up copied
  // ListeningPort() into it.
  EXPECT_EQ(channel.self.port, 12000);
  EXPECT_EQ(channel.attempts, 0);  // reset at the end

  auto starts = server.Messages(QvlMsg::QVL_VIEWER_START_EX);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header.chid, 77u);
  EXPECT_EQ(starts[0].header.param, 0);  // the first attempt
  const auto& start = std::get<ViewerStartExBody>(starts[0].message);
  EXPECT_EQ(start.attributes, 0x8000u);
  // The arguments carry no password, so the one already on the channel must survive the opening
  // and reach the server.
  EXPECT_EQ(start.password, "kept");
  auto lists = server.Messages(QvlMsg::QVL_LIST_REQ_EX);
  // One request in all: the period of 3600 seconds keeps the running peer-list thread from adding
  // another during the test.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(std::get<ListReqExBody>(lists[0].message).session_id, kSession);
}

TEST(ViewerStartup, TheHeaderParameterGivesTheSubStreamCount) {
  struct Case {
    uint8_t param;
    int32_t count;
  };
  Imitation server;
  // Values 1 to 32 are used as given. 0 and 33 both become 16, so a count above the range falls
  // back to the default and is not cut down to 32.
  for (const Case& c : {Case{0, 16}, Case{33, 16}, Case{32, 32}, Case{1, 1}, Case{4, 4}}) {
    server.SetViewerStartAnswer(ChannelInfo(c.param));
    ViewerTestChannel channel;
    // A dummy user: no peer list, no threads, only the self notice.
    ASSERT_EQ(OpenViewer(channel, At(server, 5, kAttrDummyUser)), kResultOk);
    EXPECT_EQ(channel.subStreams, c.count) << int{c.param};
    // The count is stored even for a dummy user, but no "in-streams" event appears, as nothing is
    // created from it.
    EXPECT_EQ(channel.Events(), (std::vector<std::string>{"candidates", "info", "clear statistics", "self notice"}));
  }
  // The server is shared by all five openings, so one look at the end covers each of them.
  EXPECT_TRUE(server.Messages(QvlMsg::QVL_LIST_REQ_EX).empty());
}

TEST(ViewerStartup, ADummyBroadcastMakesTheViewerADummyUser) {
  Imitation server;
  server.SetViewerStartAnswer(ChannelInfo(4, kBroptDummyBroadcast));
  ViewerTestChannel channel;
  ASSERT_EQ(OpenViewer(channel, At(server, 5)), kResultOk);
  // At() passes attribute 0, so the bit can come only from the broadcast option in the
  // description.
  EXPECT_EQ(channel.attribute & kAttrDummyUser, kAttrDummyUser);
  EXPECT_TRUE(server.Messages(QvlMsg::QVL_LIST_REQ_EX).empty());
}

TEST(ViewerStartup, RefusalsAndMalformedAnswersFailWithTheirCodes) {
  struct Case {
    const char* what;
    ViewerStartAnswer answer;
    uint32_t result;
  };
  ViewerStartAnswer alert;
  alert.kind = ViewerStartAnswer::Kind::kAlert;
  alert.alert_code = 0xE0000104;
  // An alert whose code is 0 would read as kResultOk if it were returned as it came; it has to
  // turn into an error of its own.
  ViewerStartAnswer alert_zero = alert;
  alert_zero.alert_code = 0;
  ViewerStartAnswer alert_short;
  alert_short.kind = ViewerStartAnswer::Kind::kRaw;
  alert_short.raw_code = QvlMsg::ALERT;
  // Two bytes cannot hold the 32-bit alert code. For a raw answer `channel_info` serves as the
  // message body, whatever the message code is.
  alert_short.channel_info = {0xE0, 0x00};
  ViewerStartAnswer unexpected;
  unexpected.kind = ViewerStartAnswer::Kind::kRaw;
  unexpected.raw_code = QvlMsg::QVL_CHANNEL_ON;
  ViewerStartAnswer short_info;
  short_info.kind = ViewerStartAnswer::Kind::kRaw;
  short_info.raw_code = QvlMsg::QVL_CHANNEL_INFO_EX;
  // The message code is right but 30 bytes are too few for a description, so the length check must
  // fail before any field is used.
  short_info.channel_info = std::vector<uint8_t>(30, 0);
  for (const Case& c : {Case{"alert", alert, 0xE0000104}, Case{"alert 0", alert_zero, kResultUnexpectedMessage},
                        Case{"short alert", alert_short, kResultInvalidLength},
                        Case{"channel on", unexpected, kResultUnexpectedMessage},
                        Case{"short info", short_info, kResultInvalidLength}}) {
    Imitation server;
    server.SetViewerStartAnswer(c.answer);
    ViewerTestChannel channel;
    EXPECT_EQ(OpenViewer(channel, At(server, 9)), c.result) << c.what;
    // Candidates start before the server is asked, so every failure after that point has to stop
    // them again. No "info" event may appear, since no answer here was accepted.
    EXPECT_EQ(channel.Events(), (std::vector<std::string>{"candidates", "stop containers"})) << c.what;
    // A start tick of 0 keeps HasOpened() false for a viewer whose start-up failed.
    EXPECT_EQ(channel.startTick, 0u);
    EXPECT_FALSE(channel.stopped);  // the caller's release still sends the viewer stop
  }
}

TEST(ViewerStartup, ARedirectChainOfTwoServersLeavesAHistoryOfThreeIds) {
  Imitation first, second, third;
  first.SetViewerStartAnswer(Redirect(second, 200));
  second.SetViewerStartAnswer(Redirect(third, 300));
  third.SetViewerStartAnswer(ChannelInfo(2));
  ViewerTestChannel channel;
  ASSERT_EQ(OpenViewer(channel, At(first, 100)), kResultOk);
  // The caller's own id opens the history and each redirection adds its id: 100, then 200 from the
  // first server, then 300 from the second.
  EXPECT_EQ(channel.history, (std::vector<uint64_t>{100, 200, 300}));
  EXPECT_EQ(channel.channelId, 300u);
  EXPECT_EQ(channel.server.port, third.port());
  // The server record has to follow the chain together with the channel's id; a stale id here
  // would no longer match channelId.
  EXPECT_EQ(channel.server.channelId, 300u);
  EXPECT_EQ(channel.parents.size(), 2u);
  // The peer list is asked of the server that accepted the viewer, at the end of the chain.
  EXPECT_EQ(third.Messages(QvlMsg::QVL_LIST_REQ_EX).size(), 1u);
  EXPECT_EQ(std::get<ViewerStartExBody>(second.Messages(QvlMsg::QVL_VIEWER_START_EX).at(0).message).attributes, 0u);
}

TEST(ViewerStartup, ARedirectedStartUpKeepsNoAddressOfTheServerItLeft) {
  Imitation first, second;
  first.SetViewerStartAnswer(Redirect(second, 200));
  second.SetViewerStartAnswer(ChannelInfo(2));
  ViewerTestChannel channel;
  ViewerOpenArgs args = At(first, 100);
  // The redirection entry has an IPv4 address alone. If the record were merely overwritten field
  // by field where the entry has a value, ::1 of the first server would stay beside the port of
  // the second.
  args.alternative_host = u"::1";
  ASSERT_EQ(OpenViewer(channel, args), kResultOk);
  EXPECT_EQ(channel.server.ipv4, u"127.0.0.1");
  EXPECT_EQ(channel.server.ipv6, u"");
  EXPECT_EQ(channel.server.port, second.port());
}

TEST(ViewerStartup, ARedirectThatKeepsTheIdAndARefusingServerAreTriedInTurn) {
  Imitation origin, refusing, accepting;
  ViewerStartAnswer refuse;
  refuse.kind = ViewerStartAnswer::Kind::kAlert;
  refuse.alert_code = 0xE0000105;
  refusing.SetViewerStartAnswer(refuse);
  accepting.SetViewerStartAnswer(ChannelInfo(2));
  // The refusing server is listed first, so success proves that a refusal inside the list moves on
  // to the next entry and that its code 0xE0000105 does not become the result.
  ViewerStartAnswer both = Redirect(refusing, kKeepChannelId);
  both.redirect.entries.push_back(Redirect(accepting, kKeepChannelId).redirect.entries[0]);
  origin.SetViewerStartAnswer(both);
  ViewerTestChannel channel;
  ASSERT_EQ(OpenViewer(channel, At(origin, 42)), kResultOk);
  EXPECT_EQ(channel.channelId, 42u);
  // With kKeepChannelId the request still carries the caller's 42; the marker value itself must
  // not reach the wire as an id.
  EXPECT_EQ(refusing.Messages(QvlMsg::QVL_VIEWER_START_EX).at(0).header.chid, 42u);
  EXPECT_EQ(accepting.Messages(QvlMsg::QVL_VIEWER_START_EX).size(), 1u);
}

TEST(ViewerStartup, RedirectionsEndAtTheDepthLimit) {
  Imitation looping;
  // The server redirects to itself, so nothing but the depth limit can end the chain.
  looping.SetViewerStartAnswer(Redirect(looping, 8));
  ViewerTestChannel channel;
  EXPECT_EQ(OpenViewer(channel, At(looping, 8)), kResultUnexpectedMessage);
  // The first start is not a redirection, so a limit of N allows N + 1 starts.
  EXPECT_EQ(looping.Messages(QvlMsg::QVL_VIEWER_START_EX).size(), static_cast<size_t>(kRedirectDepthLimit + 1));
}

TEST(ViewerStartup, ASilentServerFailsTheStartUpOnItsTimeOutOrOnAStop) {
  Imitation silent;
  silent.SetSilent(true);
  {
    ViewerTestChannel channel;
    // The server takes the connection and the request but gives no answer, so the third time-out
    // is the one that has to run out; it alone is shortened.
    channel.timeouts = {3000, 3000, 200};
    const uint32_t result = OpenViewer(channel, At(silent, 3));
    EXPECT_TRUE(CWexSocket::IsSocketCode(result)) << std::hex << result;
    EXPECT_EQ(channel.Events(), (std::vector<std::string>{"candidates", "stop containers"}));
  }
  {
    // A time-out longer than any test: the stop ends the wait.
    ViewerTestChannel channel;
    channel.timeouts = {600000, 600000, 600000};
    std::thread stopper([&] {
      // The first block already left one start on this server, so the second one belongs to this
      // opening. Waiting for it makes the stop fall into the wait for the answer, not before the
      // request. The 60 seconds bound the thread if no start arrives.
      silent.WaitForMessages(QvlMsg::QVL_VIEWER_START_EX, 2, std::chrono::seconds(60));
      // The stop event is not set, only the flag, so the wait has to keep asking
      // IsAlreadyStopped().
      channel.stopped = true;
    });
    const uint32_t result = OpenViewer(channel, At(silent, 3));
    // The thread refers to `channel` and must end before the block does. Nothing between its
    // creation and this join may return early, because destroying a joinable std::thread
    // terminates the process.
    stopper.join();
    EXPECT_NE(result, kResultOk);
  }
}

TEST(ViewerStartup, HostTextsAndThreadFailures) {
  Imitation server;
  server.SetViewerStartAnswer(ChannelInfo(2));
  {
    ViewerTestChannel channel;
    ViewerOpenArgs args = At(server, 1);
    args.host.clear();
    args.alternative_host.clear();
    // Without any host text the call fails before candidates start, which is why there is not even
    // a "stop containers" event.
    EXPECT_EQ(OpenViewer(channel, args), kResultInvalidArgument);
    EXPECT_TRUE(channel.Events().empty());
  }
  {
    ViewerTestChannel channel;
    ViewerOpenArgs args = At(server, 1);
    // An IPv4 text is accepted in the alternative host too when the first host is empty.
    args.alternative_host = args.host;
    args.host.clear();
    EXPECT_EQ(OpenViewer(channel, args), kResultOk);
  }
  {
    ViewerTestChannel channel;
    // By the time gathering fails, parents are already open, so the containers must be stopped on
    // this late path as well.
    channel.gatheringResult = kResultThreadFailed;
    EXPECT_EQ(OpenViewer(channel, At(server, 1)), kResultThreadFailed);
    EXPECT_EQ(channel.Events().back(), "stop containers");
  }
  {
    ViewerTestChannel channel;
    // `missing` is empty, so there is no sub-stream to retry and the code of OpenParents becomes
    // the result.
    channel.parentsResult = 0xE0000801;
    EXPECT_EQ(OpenViewer(channel, At(server, 1)), 0xE0000801u);
  }
  {
    // An alert recorded while opening fails the start-up at its end.
    ViewerTestChannel channel;
    channel.lastError = 0xE0000101;
    EXPECT_EQ(OpenViewer(channel, At(server, 1)), 0xE0000101u);
    EXPECT_EQ(channel.startTick, 0u);
  }
}

TEST(ViewerStartup, AVideoTimeStartAsksFromTheConvertedSequence) {
  Imitation server;
  server.SetViewerStartAnswer(ChannelInfo(2));
  ListResExBody list;
  list.first_seq = 100;
  list.last_seq = 1000;
  server.SetPeerList(list);
  struct Case {
    int64_t converted;
    int64_t expected;
  };
  // A conversion to 700 is used as it is. A conversion to 0 counts as no result, and the start
  // falls back to 940, which is last_seq 1000 less the channel's sequence rate of 60.
  for (const Case& c : {Case{700, 700}, Case{0, 940}}) {
    ViewerTestChannel channel;
    channel.videoTime = 123;
    channel.convertedSeq = c.converted;
    ASSERT_EQ(OpenViewer(channel, At(server, 1)), kResultOk);
    EXPECT_EQ(channel.parentsFrom, c.expected);
  }
}

// Restores an engine setting the test changes.
struct SettingsChange {
  uint32_t p2p = CQVLSettings::GetInstance().GetP2PMode();
  uint32_t op = CQVLSettings::GetInstance().GetOpMode();
  // The settings belong to the whole process. The old values are read when the object is made, so
  // it must be declared before the change; the destructor puts them back even when an ASSERT
  // leaves the test early.
  ~SettingsChange() {
    CQVLSettings::GetInstance().SetP2PMode(p2p);
    CQVLSettings::GetInstance().SetOpMode(op);
  }
};

TEST(ViewerStartup, TooManyServerParentsAreReplacedByTheListedRelayServers) {
  SettingsChange change;
  // The bit is added to the present mode so that the other P2P bits keep their values.
  CQVLSettings::GetInstance().SetP2PMode(change.p2p | kP2PModeServerCandidateReplacement);
  Imitation server;
  server.SetViewerStartAnswer(ChannelInfo(4));
  ListResExBody list;
  list.first_seq = 1;
  list.last_seq = 700;
  for (const char* address : {"127.0.0.7", "127.0.0.8"}) {
    QVL_PEER_ENTRY_EX relay;
    relay.ipv4 = address;
    relay.port = 3300;
    // This attribute marks a listed peer as a relay server, which makes it eligible to take over a
    // sub-stream from the server.
    relay.attributes = kPeerAttrServer;
    list.entries.push_back(relay);
  }
  server.SetPeerList(list);

  struct Case {
    int mode;
    size_t relays;
  };
  for (const Case& c : {Case{ViewerOpenArgs::kNormal, 2}, Case{ViewerOpenArgs::kNoServerReplacement, 0}}) {
    ViewerTestChannel channel;
    ViewerOpenArgs args = At(server, 6);
    args.mode = c.mode;
    ASSERT_EQ(OpenViewer(channel, args), kResultOk);
    ASSERT_EQ(channel.parents.size(), 4u);
    // The first half stays with the server; the excess goes to the relays in list order.
    EXPECT_EQ(channel.parents[0], channel.server.ToString());
    EXPECT_EQ(channel.parents[1], channel.server.ToString());
    const size_t relays = std::count_if(channel.parents.begin(), channel.parents.end(), [](const std::string& p) {
      return p.find("127.0.0.7") != std::string::npos || p.find("127.0.0.8") != std::string::npos;
    });
    EXPECT_EQ(relays, c.relays) << c.mode;
    if (c.relays == 2) {
      EXPECT_NE(channel.parents[2].find("127.0.0.7"), std::string::npos);
      EXPECT_NE(channel.parents[3].find("127.0.0.8"), std::string::npos);
    }
  }
}

TEST(ViewerStartup, InRelayOperationNoPeerThreadStarts) {
  SettingsChange change;
  CQVLSettings::GetInstance().SetOpMode(change.op | kOpModeRelay);
  Imitation server;
  server.SetViewerStartAnswer(ChannelInfo(2));
  ViewerTestChannel channel;
  ASSERT_EQ(OpenViewer(channel, At(server, 6)), kResultOk);
  // Compared with a normal opening, "peer-list" and "self-update" are gone and serving starts in
  // its relay form; parents and gathering stay.
  EXPECT_EQ(channel.Events(), (std::vector<std::string>{"candidates", "info", "in-streams 2", "parents", "gathering",
                                                        "serving relay", "clear statistics", "self notice"}));
}

}  // namespace
}  // namespace qvl

namespace qvl {
namespace {

// A first opening that leaves sub-streams without a parent: other candidates get them,
// over at most five attempts that exclude the peers that failed, the last in mode 3.
TEST(ViewerStartup, SubStreamsWhoseFirstParentFailedAreRetriedWithOtherCandidates) {
  CQVLPeer other;
  other.ipv4 = u"127.0.0.9";
  other.port = 4000;
  other.peerId = 9;
  struct Case {
    const char* what;
    std::vector<std::vector<int32_t>> missing;  // after the opening, then after each attempt
    bool offer;                                 // the selection offers `other`
    uint32_t result;
    std::vector<int32_t> modes;
  };
  const std::vector<int32_t> one = {2};
  // In "second attempt" streams 1 and 3 lack a parent, the first attempt leaves 3, and the second
  // leaves none, so two modes are recorded. "too many" has six entries: one after the opening and
  // one after each of five attempts, so stream 2 is still missing at the end and the code is
  // returned.
  for (const Case& c : {Case{"retried once", {{1, 3}, {}}, true, kResultOk, {0}},
                        Case{"second attempt", {{1, 3}, {3}, {}}, true, kResultOk, {0, 0}},
                        Case{"too many", {one, one, one, one, one, one}, true, 0xE0000701, {0, 0, 0, 0, 3}},
                        Case{"nobody offered", {{0}, {}}, false, kResultOk, {0}}}) {
    Imitation server;
    server.SetViewerStartAnswer(ChannelInfo(4));
    ViewerTestChannel channel;
    // A failing OpenParents together with a non-empty `missing` is what leads into the retry.
    channel.parentsResult = 0xE0000701;
    channel.missing = c.missing;
    channel.queueGapSeconds = 10;
    if (c.offer) channel.retryOffer.push_back(other);
    EXPECT_EQ(OpenViewer(channel, At(server, 5)), c.result) << c.what;
    EXPECT_EQ(channel.retryModes, c.modes) << c.what;
    for (int32_t seconds : channel.retryQueueSeconds) EXPECT_EQ(seconds, 3) << c.what;  // 10 - 3, at most 3
    // No peer list is set, so the position is checked relative to the channel's initial sequence.
    EXPECT_EQ(channel.retryFrom, channel.initialSeq - 4) << c.what;
    // The first parent of each missing sub-stream is excluded, then every retried one
    // that failed too.
    const std::string parent = c.offer ? other.ToString() : channel.server.ToString();
    ASSERT_FALSE(channel.retried.empty()) << c.what;
    EXPECT_EQ(channel.retried.front(), std::to_string(c.missing.front().front()) + ">" + parent) << c.what;
    // For "second attempt" this gives 2 for streams 1 and 3, plus 1 for stream 3 after the first
    // attempt: 3. For "too many" it gives 1 + 5 = 6. A peer that fails for several streams is
    // counted once for each.
    size_t excluded = c.missing.front().size();
    for (size_t attempt = 1; attempt < c.missing.size() && attempt <= c.modes.size(); ++attempt) {
      excluded += c.missing[attempt].size();
    }
    EXPECT_EQ(channel.everFailed.size(), excluded) << c.what;
    const std::vector<std::string> events = channel.Events();
    const bool started = std::find(events.begin(), events.end(), "gathering") != events.end();
    EXPECT_EQ(started, c.result == kResultOk) << c.what;
    // The parent set starts in the failing case too, so it comes before the outcome of the retries
    // is known.
    EXPECT_EQ(std::find(events.begin(), events.end(), "parent set") != events.end(), true) << c.what;
  }
}

}  // namespace
}  // namespace qvl
