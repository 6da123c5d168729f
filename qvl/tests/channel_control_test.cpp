// Stopping a channel, and alerts and errors: the viewer stop reaches a real server
// (the QVL server imitation on loopback), the host hears the quit once.
#include <gtest/gtest.h>

#include <chrono>

#include "../../wex/tests/log_capture.h"
#include "channel/channel.h"
#include "channel_test_env.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using testing_channel::ChannelEnv;
using testing_channel::HostEvents;
using testsupport::qvl::QvlServerImitation;

// Runs viewer channels against a loopback server that the fixture starts before each test, and
// checks what stops, alerts, errors and migrations leave behind in the server's received messages,
// the host's events and the channel's own state. Viewer() builds a channel pointed at that server
// and attaches the shared event recorder; tests that expect restores or migrations also give it a
// job recorder. Taking the events empties the recorder, so a loop over cases has to take them
// before its next case counts. The last test needs no server and checks how sub-channel positions
// are computed.
constexpr auto kWait = std::chrono::seconds(10);

// The search resumes behind the whole match, so overlapping hits are not counted: "aa" occurs once
// in "aaa". `what` must not be empty, or the position would never advance.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Records the requests and carries none of them out, so an accepted restore never completes and
// the channel stays pending until something else ends that state.
struct Jobs : ChannelListJobs {
  bool Restore(uint64_t chid, uint64_t, uint64_t, uint32_t code) override {
    restores.push_back({chid, code});
    // The request is recorded even when it is refused; the answer decides whether the channel goes
    // on as pending.
    return accept;
  }
  bool Migrate(uint64_t, uint64_t, const std::u16string& ipv4, const std::u16string&, uint16_t port,
               uint64_t new_chid) override {
    migrations.push_back({ipv4, port, new_chid});
    return true;
  }
  struct RestoreJob {
    uint64_t chid;
    uint32_t code;
  };
  struct MigrateJob {
    std::u16string ipv4;
    uint16_t port;
    uint64_t chid;
  };
  bool accept = true;
  std::vector<RestoreJob> restores;
  std::vector<MigrateJob> migrations;
};

class ChannelControl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  void TearDown() override { server_.Stop(); }

  // A viewer of channel 77, session 0x1122334455667788, served by the imitation.
  std::unique_ptr<CQVLChannel> Viewer(ChannelEnv& env) {
    // The tests declare the environment, and the jobs where used, ahead of the channel, so the
    // channel is destroyed before what it points to.
    auto channel = env.Make();
    channel->SetChannelIds(77);
    channel->SetSessionId(0x1122334455667788);
    channel->ServerEntry().ipv4 = u"127.0.0.1";
    // The port is read at this moment, so the server must already be running; SetUp sees to that,
    // and its failed assertion would skip the test body.
    channel->ServerEntry().port = server_.port();
    events_.Attach(*channel);
    return channel;
  }
  std::vector<ViewerStopExBody> ViewerStops() {
    std::vector<ViewerStopExBody> out;
    // Gives the stops received since the server started, not just the newest, so a caller compares
    // the size with a running total and looks at the last element.
    for (const auto& m : server_.Messages(QvlMsg::QVL_VIEWER_STOP_EX)) {
      EXPECT_EQ(m.header.chid, 77u);
      out.push_back(std::get<ViewerStopExBody>(m.message));
    }
    return out;
  }

  QvlServerImitation server_;
  HostEvents events_;
};

TEST_F(ChannelControl, StopTellsTheServerOnceAndTheHostUnlessTheReasonIs0) {
  struct Case {
    uint32_t reason;
    uint32_t sent;  // the reason in the viewer-stop body
  };
  // The server gets a reduced reason while the host gets the original: 15 and 7 are sent as 1, 16
  // as 2, and 3 as 0.
  const Case kCases[] = {{15, 1}, {7, 1}, {16, 2}, {3, 0}, {0, 0}};
  // Not reset between cases because the server keeps its messages: the third case waits for the
  // third stop.
  size_t stops = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    ChannelEnv env;
    auto channel = Viewer(env);
    channel->Stop(c.reason);
    channel->Stop(c.reason);
    ASSERT_TRUE(server_.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, ++stops, kWait));
    auto sent = ViewerStops();
    ASSERT_EQ(sent.size(), stops) << "one viewer stop however often Stop runs";
    EXPECT_EQ(sent.back(), (ViewerStopExBody{0x1122334455667788ull, c.sent}));
    EXPECT_TRUE(channel->IsStopped());
    EXPECT_TRUE(CQVLChannel::IsAlreadyStopped(channel.get()));
    // A zero timeout merely polls, so the event must already be set when Stop returns.
    EXPECT_EQ(channel->StopEvent().Wait(0), 0);
    auto events = events_.Take();
    if (c.reason == 0) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event, QVL_EVENT_STOPPED);
      EXPECT_EQ(events[0].word, c.reason);
      EXPECT_EQ(events[0].channel, channel.get()) << "the cell holds the channel";
    }
  }
}

TEST_F(ChannelControl, AServerThatIsGoneDoesNotHoldTheStopUp) {
  ChannelEnv env;
  auto channel = Viewer(env);
  const uint16_t port = server_.port();
  server_.Stop();
  // The entry keeps the old port although nothing listens there now, so the attempts to send fail.
  channel->ServerEntry().port = port;
  wextest::LogCapture log(kWexLogInfo);
  channel->Stop(15);
  EXPECT_EQ(Count(log.Text(), "retry to send QVL_VIEWER_STOP to server"), 2u) << log.Text();
  // The leading colon keeps the two retry lines out of this count, giving 1 + 2 = 3 attempts.
  EXPECT_EQ(Count(log.Text(), ":send QVL_VIEWER_STOP to server"), 1u) << "three attempts in all";
  EXPECT_TRUE(channel->IsStopped());
  EXPECT_EQ(events_.Take().size(), 1u);
}

TEST_F(ChannelControl, ARestorableAlertQueuesARestoreAndKeepsTheViewerRunning) {
  ChannelEnv env;
  Jobs jobs;
  auto channel = Viewer(env);
  channel->SetChannelListJobs(&jobs);
  channel->Alert(0xE0000101, false);
  EXPECT_FALSE(channel->IsStopped());
  EXPECT_TRUE(channel->RestorePending());
  // The code would be restorable by itself, but the first restore is still pending, so neither a
  // second job nor a stop follows.
  channel->Alert(0xE0000019, false);
  ASSERT_EQ(jobs.restores.size(), 1u) << "a second alert waits for the pending restore";
  EXPECT_EQ(jobs.restores[0].chid, 77u);
  EXPECT_EQ(jobs.restores[0].code, 0xE0000101u);

  // Force overrides the pending restore: the channel stops, the pending flag is cleared and this
  // code becomes the last error. The event carries the stop reason, not the alert code.
  channel->Alert(0xE0000019, true);
  EXPECT_TRUE(channel->IsStopped());
  EXPECT_FALSE(channel->RestorePending());
  EXPECT_EQ(channel->LastError(), 0xE0000019u);
  auto events = events_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].word, kStopAlert);
}

TEST_F(ChannelControl, AlertCases) {
  struct Case {
    const char* name;
    const char* parameters;
    uint32_t code;
    bool force;
    bool accept;
    bool stopped;
    bool pending;
  };
  const Case kCases[] = {
      {"restore refused: the alert is dropped", "", 0xE0000019, false, false, false, false},
      {"another code stops", "", 0xE0000055, false, true, true, false},
      {"restoring turned off stops", "<QVL_RESTORE_SELF>0</QVL_RESTORE_SELF>", 0xE0000101, false, true, true, false},
      {"force stops", "", 0xE0000101, true, true, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChannelEnv env(c.parameters);
    Jobs jobs;
    jobs.accept = c.accept;
    auto channel = Viewer(env);
    channel->SetChannelListJobs(&jobs);
    channel->Alert(c.code, c.force);
    EXPECT_EQ(channel->IsStopped(), c.stopped);
    EXPECT_EQ(channel->RestorePending(), c.pending);
    // An alert that ends in a restore or is dropped leaves the last error at 0; one that stops the
    // channel records its code.
    EXPECT_EQ(channel->LastError(), c.stopped ? c.code : 0u);
    events_.Take();
  }
}

TEST_F(ChannelControl, ErrorStopsWithReason3AndKeepsTheFirstError) {
  ChannelEnv env;
  auto channel = Viewer(env);
  // Recording alone does not stop the channel. The later Error does, but its 0xE0000002 does not
  // replace the code stored here.
  channel->RecordError(0xE0000007);
  channel->Error(0xE0000002);
  EXPECT_TRUE(channel->IsStopped());
  EXPECT_EQ(channel->LastError(), 0xE0000007u);
  auto events = events_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].word, kStopError);
  channel->Error(0xE0000003);
  EXPECT_TRUE(events_.Take().empty()) << "a stopped channel ignores errors";
}

TEST_F(ChannelControl, MigrationTowardsTheOwnServerIsSkipped) {
  ChannelEnv env;
  Jobs jobs;
  auto channel = Viewer(env);
  channel->SetChannelListJobs(&jobs);
  {
    wextest::LogCapture log(kWexLogInfo);
    channel->Migrate(u"127.0.0.1", u"", 3300, 90);
    EXPECT_TRUE(log.Contains("maybe my server so skip migration: 90@[127.0.0.1()]:3300")) << log.Text();
  }
  EXPECT_TRUE(jobs.migrations.empty());
  channel->Migrate(u"127.0.0.2", u"", 3300, 90);
  ASSERT_EQ(jobs.migrations.size(), 1u);
  EXPECT_EQ(jobs.migrations[0].ipv4, u"127.0.0.2");
  EXPECT_EQ(jobs.migrations[0].chid, 90u);
  channel->Stop(0);
}

TEST_F(ChannelControl, StoppingAMultiSourceChannelStopsAndDropsItsSubChannels) {
  ChannelEnv env;
  env.settings.SetOpMode(kOpModeRelay);  // the shorter pause between sub-channels
  auto channel = Viewer(env);
  for (uint64_t id : {101, 102}) {
    auto sub = env.Make();
    sub->SetChannelIds(id);
    sub->ServerEntry().ipv4 = u"127.0.0.1";
    sub->ServerEntry().port = server_.port();
    channel->SubChannels().push_back(std::move(sub));
  }
  // With sub-channels present the channel answers with the first one's id, 101; once Stop has
  // emptied the list it answers with its own, 77.
  EXPECT_EQ(channel->GetChID(), 101u);
  channel->Stop(18);
  EXPECT_TRUE(channel->SubChannels().empty());
  EXPECT_EQ(channel->GetChID(), 77u);
  auto events = events_.Take();
  ASSERT_EQ(events.size(), 1u) << "sub-channels stop with reason 0: no host event of theirs";
  EXPECT_EQ(events[0].word, 18u);
}

// A non-negative index gives index + group x sources for as long as that lies below the count.
// Index 1 with 2 sources and 3 groups gives 1, 3, 5; with a count of 5 the position 5 falls
// outside and the result is 1, 3.
TEST(ChannelCutDown, AnIndexReachesItsSourceInEveryGroup) {
  struct Case {
    const char* name;
    int32_t index;
    size_t count;
    int32_t sources, groups;
    std::vector<size_t> expected;
  };
  const Case kCases[] = {
      {"index 1 of 2 sources in 3 groups", 1, 6, 2, 3, {1, 3, 5}},
      {"index 0 of 2 sources in 3 groups", 0, 6, 2, 3, {0, 2, 4}},
      {"a short list ends the groups", 1, 5, 2, 3, {1, 3}},
      {"one source, one group", 0, 1, 1, 1, {0}},
      {"an index beyond the list", 4, 3, 1, 1, {}},
      {"-1 reaches every sub-channel", -1, 4, 2, 2, {0, 1, 2, 3}},
      {"another negative index reaches none", -2, 6, 2, 3, {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CutDownPositions(c.index, c.count, c.sources, c.groups), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qvl
