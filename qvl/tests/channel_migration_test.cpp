// Migration and restore: the program API's replies read as tables; one job per channel;
// a restore that gets no station ends after its passes and stops the channel; a release
// while a job holds the channel defers its deletion; and end to end through the exports,
// a server's alert restores the viewer to station B and a server's migration moves it
// there, the host's reader going on with every unit once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "api/channel_handles.h"
#include "api/channel_switch.h"
#include "channel/channel_migration.h"
#include "channel_test_env.h"
#include "result_codes.h"
#include "switch_test_stations.h"
#include "testing/qvl/qvl_http_imitation.h"
#include "wire/message_dispatch.h"
#include "wire/redirection.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using switch_test::Reader;
using switch_test::Stations;
using testing_channel::ChannelEnv;
using testing_channel::HostEvents;
using testsupport::qvl::HttpReply;
using testsupport::qvl::QvlHttpImitation;

// The path without its query, since the imitation server matches replies on the path alone; the
// full target adds ver, the three ids and the profile id.
constexpr char kAccessibleV1[] = "/svc/wexplayer/api/lumbra/program/accessible/v1";
// Both ids need more than 32 bits, so a step that cut one down would turn 0x100000301 into 0x301
// and fail the comparisons.
constexpr uint64_t kChannelA = 0x0000000100000301ull;
constexpr uint64_t kChannelB = 0x0000000100000302ull;

TEST(ProgramReply, ReadsAsTheTableSays) {
  struct Case {
    const char* name;
    const char* text;
    int32_t result;
    std::vector<ProgramStationInfo> stations;
  };
  const ProgramStationInfo b{"127.0.0.2", "", 3300, 7, 8, 9, "u1"};
  // The result is 0 for status 200 or no status, the status itself otherwise, and -1 where the
  // text gives no reply to read. Ids show how numbers go through a double: 9007199254740993 is
  // 2^53 + 1, which a double rounds to 2^53, while the same digits in a string stay exact.
  // 18446744073709549568 is 2^64 - 2048, which a double holds exactly, so it must not be squeezed
  // through a signed 64-bit integer.
  const Case cases[] = {
      {"array", R"({"status":200,"data":[{"stationip":"127.0.0.2","port":3300,"prgmid":7,"pprgmid":8,"rprgmid":9,)"
                R"("uniqid":"u1"}]})",
       0, {b}},
      {"one object counts as one element",
       R"({"data":{"stationip":"127.0.0.2","port":3300,"prgmid":7,"pprgmid":8,"rprgmid":9,"uniqid":"u1"}})", 0, {b}},
      {"ids above 2^53 from strings",
       R"({"data":{"prgmid":"9007199254740993","pprgmid":"1","rprgmid":"2"}})", 0,
       {{"", "", 0, 9007199254740993ull, 1, 2, ""}}},
      {"an id above 2^53 as a number reads as near as the double holds it",
       R"({"data":{"prgmid":9007199254740993}})", 0, {{"", "", 0, 9007199254740992ull, 0, 0, ""}}},
      {"an id from 2^63 on as a number reads as its u64", R"({"data":{"prgmid":18446744073709549568}})", 0,
       {{"", "", 0, 0xFFFFFFFFFFFFF800ull, 0, 0, ""}}},
      {"a name for a station is no address", R"({"data":{"stationip":"evil.example","stationipv6":"::1","port":1}})",
       0, {{"", "::1", 1, 0, 0, 0, ""}}},
      {"a port outside 1-65535 is none", R"({"data":{"stationip":"127.0.0.2","port":70000}})", 0,
       {{"127.0.0.2", "", 0, 0, 0, 0, ""}}},
      {"texts of another type read as empty", R"({"data":{"stationip":5,"uniqid":[1]}})", 0,
       {{"", "", 0, 0, 0, 0, ""}}},
      {"status 404 is the answer, the elements still read",
       R"({"status":"404","data":[{"stationip":"127.0.0.2","port":3300,"prgmid":7,"pprgmid":8,"rprgmid":9,)"
       R"("uniqid":"u1"}]})",
       404, {b}},
      {"status 500", R"({"status":500})", 500, {}},
      {"not json", "<html>", -1, {}},
      {"no members", "{}", -1, {}},
      {"data neither array nor object", R"({"data":3})", -1, {}},
      {"unknown keys are left", R"({"other":1,"data":[]})", 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<ProgramStationInfo> stations;
    // Result and stations are compared apart, because a status such as 404 is returned even when
    // the elements beside it were read.
    EXPECT_EQ(parseChannelInfo(c.text, stations), c.result) << c.name;
    EXPECT_EQ(stations, c.stations) << c.name;
  }
  std::vector<ProgramStationInfo> stations;
  // The migrate reading differs from the accessible one here: a status of 404 beside an empty
  // array still gives 0, so a caller learns of a missing station from the empty list.
  EXPECT_EQ(parseMigrateInfo(R"({"status":404,"data":[]})", stations), 0);
  EXPECT_EQ(parseMigrateInfo(std::string(kMaxProgramReplyBytes + 1, ' '), stations), -1);
}

TEST(ProgramQuery, TargetsCarryVersion64AndTheIds) {
  // The two queries name the version key differently, version=64 for migrate and ver=64 for
  // accessible. The last argument becomes profileid.
  EXPECT_EQ(ProgramQueryTarget(ProgramQuery::kMigrate, 1, false, 7, 8, 9, 3),
            "/svc/wexplayer/api/lumbra/program/translating/v1?version=64&prgmid=7&pprgmid=8&rprgmid=9&profileid=3");
  // The true flag swaps the whole path prefix for /program/store/v1; the ids and the rest of the
  // query stay the same.
  EXPECT_EQ(ProgramQueryTarget(ProgramQuery::kMigrate, 3, true, 7, 8, 9, 3),
            "/program/store/v1/translating/v3?version=64&prgmid=7&pprgmid=8&rprgmid=9&profileid=3");
  // Ids are written as signed 64-bit numbers, so ~0ull goes out as -1 and not as
  // 18446744073709551615.
  EXPECT_EQ(ProgramQueryTarget(ProgramQuery::kAccessible, 2, false, ~0ull, 0, 1, 0),
            "/svc/wexplayer/api/lumbra/program/accessible/v2?ver=64&prgmid=-1&pprgmid=0&rprgmid=1&profileid=0");
  // Version 7 has no accessible path of its own and falls back to v1.
  EXPECT_EQ(ProgramQueryTarget(ProgramQuery::kAccessible, 7, true, 1, 2, 3, 4),
            "/program/store/v1/accessible/v1?ver=64&prgmid=1&pprgmid=2&rprgmid=3&profileid=4");
}

// One channel the jobs can hold; the switch is the test's.
struct OneChannelHost : ChannelJobHost {
  // Gives null for no channel, another id or a stopped channel, and counts a hold only when it
  // hands the channel out. The lock is needed because the job queue works while the test reads the
  // results.
  CQVLChannel* acquireJobChannel(uint64_t chid) override {
    std::lock_guard hold(lock);
    if (channel == nullptr || channel->OwnChID() != chid || channel->stopped()) return nullptr;
    ++held;
    return channel;
  }
  void releaseJobChannel(CQVLChannel*) override {
    std::lock_guard hold(lock);
    --held;
  }
  // The cell is left zeroed: its address only has to be a non-null handle, as SwitchChannel below
  // ignores the handle it gets.
  QVL_CHANNEL_HANDLE findJobChannelHandle(uint64_t chid) override {
    return channel != nullptr && channel->OwnChID() == chid ? &cell : nullptr;
  }
  // Records the request and moves nothing, so the channel keeps its id and its running state after
  // a successful switch. The IPv6 address is not recorded.
  uint32_t SwitchChannel(QVL_CHANNEL_HANDLE, const std::u16string& ipv4, const std::u16string&, uint16_t port,
                         uint64_t chid, uint32_t mode) override {
    std::lock_guard hold(lock);
    switches.push_back({ipv4, port, chid, mode});
    return switch_result;
  }
  struct Switch {
    std::u16string ipv4;
    uint16_t port;
    uint64_t chid;
    uint32_t mode;
    // Lets a test compare the whole vector of switches at once, which checks their number and
    // order as well as their fields.
    bool operator==(const Switch&) const = default;
  };
  std::mutex lock;
  CQVLChannel* channel = nullptr;
  QVL_CHANNEL_CELL cell{};
  // Acquires minus releases; it must be back at 0 once a job is done, whichever way the job ended.
  int held = 0;
  uint32_t switch_result = kResultOk;
  std::vector<Switch> switches;
};

// Tests create their CQVLChannelJobs as a local, so it is destroyed before these members, whose
// settings, parameters and host it points to.
class ChannelJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http.Start());
    env.settings.SetNameUtf8(CQVLSettings::Server::kApi, http.host());
    Renew();
  }
  // A fresh channel for the jobs.
  void Renew() {
    // The host's raw pointer is cleared first because the next assignment destroys the old
    // channel.
    host.channel = nullptr;
    channel = env.Make();
    channel->SetChannelIds(kChannelA, 11, 12);
    // Events of the previous channel are thrown away before the new one is attached, so
    // StopReasons sees one case at a time.
    events.Take();
    events.Attach(*channel);
    host.channel = channel.get();
  }
  // Short tick and pause keep the repeated requests quick, and a random source fixed at 0 makes
  // runs repeatable. Settings and parameters come from the test's environment and not from the
  // engine's singletons.
  CQVLChannelJobs::Options Fast() {
    CQVLChannelJobs::Options options;
    options.settings = &env.settings;
    options.params = &env.params;
    options.tick = 5ms;
    options.retry_pause = 1ms;
    options.random = [] { return 0u; };
    return options;
  }
  // Taking the events empties the list, so a second call reports only the stops since the first.
  std::vector<uint32_t> StopReasons() {
    std::vector<uint32_t> reasons;
    for (const auto& e : events.Take()) {
      if (e.event == QVL_EVENT_STOPPED) reasons.push_back(e.word);
    }
    return reasons;
  }

  QvlHttpImitation http;
  ChannelEnv env;
  std::unique_ptr<CQVLChannel> channel;
  HostEvents events;
  OneChannelHost host;
};

TEST_F(ChannelJobs, OneJobPerChannelWhateverItsType) {
  CQVLChannelJobs::Options options = Fast();
  options.tick = std::chrono::hours(1);  // nothing runs while the test queues
  CQVLChannelJobs jobs(host, options);
  EXPECT_TRUE(jobs.Restore(kChannelA, 11, 12, kResultAlreadyStopped));
  // The job's key is its first argument. Channel A already has a restore queued, so a migration of
  // A is refused although its type and its target differ.
  EXPECT_FALSE(jobs.Migrate(kChannelA, 11, u"127.0.0.2", u"", 3300, kChannelB));
  EXPECT_FALSE(jobs.Restore(kChannelA, 11, 12, kResultCastRetryFailed));
  // Channel B is free: it was only the target of the refused migration, which left nothing behind.
  // With A's restore that makes two pending jobs.
  EXPECT_TRUE(jobs.Migrate(kChannelB, 11, u"127.0.0.2", u"", 3300, kChannelA));
  EXPECT_EQ(jobs.Pending(), 2u);
}

TEST_F(ChannelJobs, ARestoreWithoutAStationEndsAndStopsTheChannel) {
  struct Case {
    const char* name;
    HttpReply reply;
    size_t requests;
  };
  // The request count tells the two endings apart: a 404 in the reply is final after one request,
  // while the other rows use up all 15 before the job gives in.
  const Case cases[] = {
      {"the program is gone", {200, R"({"status":404,"data":[]})", "application/json"}, 1},
      {"a failing status in the reply is asked again", {200, R"({"status":500})", "application/json"}, 15},
      {"a failing HTTP status is asked again", {503, "", "text/plain"}, 15},
      {"a station with no address is asked again", {200, R"({"data":{"stationip":"no.where","port":1}})",
                                                    "application/json"}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new channel, because the failed restore stops the one it worked on and the
    // host hands out no stopped channel.
    Renew();
    http.ClearRequests();
    http.SetReply(kAccessibleV1, c.reply);
    // A new queue per row starts its count of finished jobs at zero, which is what WaitForDone(1)
    // relies on.
    CQVLChannelJobs jobs(host, Fast());
    ASSERT_TRUE(jobs.Restore(kChannelA, 11, 12, kResultAlreadyStopped));
    ASSERT_TRUE(jobs.WaitForDone(1, 60s));
    EXPECT_EQ(http.RequestCount("get"), c.requests);
    const auto requests = http.Requests("get");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, std::string(kAccessibleV1) + "?ver=64&prgmid=" + std::to_string(kChannelA) +
                                      "&pprgmid=11&rprgmid=12&profileid=0");
    EXPECT_TRUE(host.switches.empty());
    // Exactly one stop event is expected, so neither the repeated requests nor the end of the job
    // may stop the channel twice.
    EXPECT_EQ(StopReasons(), std::vector<uint32_t>{kStopAlert});
    EXPECT_EQ(host.held, 0);
  }
}

TEST_F(ChannelJobs, ARestoreSwitchesToTheStationTheProgramApiNames) {
  http.SetReply(kAccessibleV1, {200, R"({"data":[{"stationip":"127.0.0.2","port":3311,"prgmid":"77"}]})",
                                "application/json"});
  CQVLChannelJobs jobs(host, Fast());
  ASSERT_TRUE(jobs.Restore(kChannelA, 11, 12, kResultAlreadyStopped));
  ASSERT_TRUE(jobs.WaitForDone(1, 60s));
  // The id passed to the switch is 77 from the reply and not the id the restore was queued under.
  EXPECT_EQ(host.switches, (std::vector<OneChannelHost::Switch>{{u"127.0.0.2", 3311, 77, kJobSwitchRestore}}));
  EXPECT_EQ(StopReasons(), std::vector<uint32_t>{});
  EXPECT_EQ(host.held, 0);

  // A failed switch alerts the channel at once.
  host.switch_result = 0xE0000005;
  // Queuing for the same channel works again because its first job is finished, and the recorded
  // switch left the channel running.
  ASSERT_TRUE(jobs.Restore(kChannelA, 11, 12, kResultAlreadyStopped));
  // WaitForDone takes the total since the queue was made, so the second job is awaited with 2.
  ASSERT_TRUE(jobs.WaitForDone(2, 60s));
  // Two requests over both jobs means one each: a failed switch is not followed by another
  // question to the program API.
  EXPECT_EQ(http.RequestCount("get"), 2u);
  EXPECT_EQ(StopReasons(), std::vector<uint32_t>{kStopAlert});
}

TEST_F(ChannelJobs, AMigrationTakesTheRedirectionTargetOrAsksTheProgramApi) {
  // Migration needs this parameter; the end of the test shows the same call without it.
  env.params.Parse("<QVL_PARAM><QVL_MIGRATE_ENABLE>1</QVL_MIGRATE_ENABLE></QVL_PARAM>");
  http.SetReply("/svc/wexplayer/api/lumbra/program/translating/v1",
                {200, R"({"data":{"stationip":"127.0.0.3","port":3312,"prgmid":88}})", "application/json"});
  CQVLChannelJobs jobs(host, Fast());
  ASSERT_TRUE(jobs.Migrate(kChannelA, 11, u"127.0.0.2", u"", 3311, kChannelB));
  ASSERT_TRUE(jobs.WaitForDone(1, 60s));
  // No usable address in the redirection: the program API is asked.
  ASSERT_TRUE(jobs.Migrate(kChannelA, 11, u"255.255.255.255", u"::", 3311, kChannelB));
  ASSERT_TRUE(jobs.WaitForDone(2, 60s));
  // The first switch carries the redirection's own address, port and id. The second takes all
  // three from the reply, so port 3311 and channel B of the unusable redirection are gone.
  EXPECT_EQ(host.switches, (std::vector<OneChannelHost::Switch>{{u"127.0.0.2", 3311, kChannelB, kJobSwitchMigrate},
                                                                {u"127.0.0.3", 3312, 88, kJobSwitchMigrate}}));
  EXPECT_EQ(host.held, 0);

  // Disabled, the job is dropped.
  env.params.SetDefault();
  // With the parameter back at its default the job is still accepted and still counted as done;
  // only the number of switches stays at 2.
  ASSERT_TRUE(jobs.Migrate(kChannelA, 11, u"127.0.0.2", u"", 3311, kChannelB));
  ASSERT_TRUE(jobs.WaitForDone(3, 60s));
  EXPECT_EQ(host.switches.size(), 2u);
}

// A release while the job holds the channel: the channel stays until the job lets it go.
TEST_F(ChannelJobs, AReleaseDuringAJobDefersTheDeletion) {
  ChannelHandles::Options options;
  // Waits that the handle table makes through this hook take no time.
  options.sleep = [](std::chrono::milliseconds) {};
  ChannelHandles handles(options);
  auto owned = env.Make();
  owned->SetChannelIds(kChannelB, 11, 12);
  HandleCell* cell = handles.Register(std::move(owned));

  // Holds the job inside SwitchChannel until the test says go on, which gives the test a fixed
  // moment at which the job has the channel in use.
  struct BlockingHost : ChannelJobHost {
    explicit BlockingHost(ChannelHandles& table) : handles(table) {}
    CQVLChannel* acquireJobChannel(uint64_t chid) override {
      return static_cast<CQVLChannel*>(handles.HoldListed(chid));
    }
    void releaseJobChannel(CQVLChannel* channel) override { handles.Unhold(channel); }
    QVL_CHANNEL_HANDLE findJobChannelHandle(uint64_t chid) override {
      return handles.GetChannelHandle(chid, kIdNotGiven);
    }
    uint32_t SwitchChannel(QVL_CHANNEL_HANDLE, const std::u16string&, const std::u16string&, uint16_t, uint64_t,
                           uint32_t) override {
      std::unique_lock hold(lock);
      // One condition variable serves both directions: this flag tells the test that the job has
      // arrived, and go_on lets the job leave. The wait gives up the lock, so the test can take it
      // to set go_on.
      in_switch = true;
      changed.notify_all();
      changed.wait(hold, [this] { return go_on; });
      // The failing result makes the job go on using the channel after the host has released it,
      // which is the case the deferred deletion exists for.
      return 0xE0000005;
    }
    ChannelHandles& handles;
    std::mutex lock;
    std::condition_variable changed;
    bool in_switch = false;
    bool go_on = false;
  } blocking(handles);

  http.SetReply(kAccessibleV1, {200, R"({"data":{"stationip":"127.0.0.2","port":3311,"prgmid":5}})",
                                "application/json"});
  CQVLChannelJobs jobs(blocking, Fast());
  ASSERT_TRUE(jobs.Restore(kChannelB, 11, 12, kResultAlreadyStopped));
  {
    // Waiting for in_switch fixes the order: without it the release could come before the job
    // holds the channel, and nothing would be deferred.
    std::unique_lock hold(blocking.lock);
    ASSERT_TRUE(blocking.changed.wait_for(hold, 60s, [&] { return blocking.in_switch; }));
  }
  // The host gets its success at once and does not wait for the job; the channel moves to the
  // deferred list.
  EXPECT_EQ(handles.Release(cell), kResultOk);
  EXPECT_EQ(handles.DeferredCount(), 1u);
  {
    // The flag is changed under the lock so that the waiting job cannot miss it between testing
    // the flag and going to sleep.
    std::lock_guard hold(blocking.lock);
    blocking.go_on = true;
  }
  blocking.changed.notify_all();
  ASSERT_TRUE(jobs.WaitForDone(1, 60s));
  // The job has to be done before this call, since its hold is what keeps the channel from being
  // collected.
  EXPECT_EQ(handles.CollectDeferred(), 1u);
}

// End to end through the exports, on the engine's own job queue.
class ChannelMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http.Start());
    CQVLSettings::GetInstance().SetNameUtf8(CQVLSettings::Server::kApi, http.host());
    ASSERT_TRUE(stations.Start());
    // Starts as a non-zero value, so a later 0 proves that the export wrote it.
    uint32_t error = 0xFFFFFFFF;
    handle = QVL_AcquireChannel_V2(UTF8ToWide(stations.a.address()).c_str(), nullptr, stations.a.port(), kChannelA,
                                   u"", 2, nullptr, nullptr, &error, nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(error, 0u);
  }
  // Runs even when SetUp failed, hence the null test. The parameters and the API host are
  // process-wide and are reset so that later tests do not inherit an enabled migration or the
  // address of a server that is gone.
  void TearDown() override {
    if (handle != nullptr) QVL_ReleaseChannel(handle);
    CQVLSysParam::GetInstance().SetDefault();
    CQVLSettings::GetInstance().SetNameUtf8(CQVLSettings::Server::kApi, "");
  }
  template <typename Body>
  void SendAsServer(uint16_t code, const Body& body) {
    std::vector<uint8_t> wire;
    ASSERT_EQ(BuildMessage(code, kChannelA, body, wire), 0u);
    stations.a.SendAsParent(std::move(wire));
  }
  void ExpectPlayingFromB(Reader& reader) {
    EXPECT_TRUE(stations.a.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 60s));
    // The target lies 210 units past the newest one at this moment, so the reader can reach it
    // only with units made after the event that moves it.
    ASSERT_TRUE(reader.WaitFor(stations.media->last_sequence() + 210, 120s));
    reader.Stop();
    // The reader is stopped first, so its last sequence is fixed; that unit must be among those
    // station B sent.
    EXPECT_TRUE(stations.b.Sent(reader.last_sequence()).has_value());
    EXPECT_EQ(reader.faults(), std::vector<std::string>{});
    EXPECT_EQ(QVL_IsChannelStopped(handle), false);
  }

  QvlHttpImitation http;
  Stations stations;
  QVL_CHANNEL_HANDLE handle = nullptr;
};

TEST_F(ChannelMoves, AnAlertOfTheServerRestoresTheViewerAtTheStationTheProgramApiNames) {
  // Station B's port is known only at run time and is put into the text. The id is channel A's
  // own, so this restore changes the station and keeps the channel id.
  http.SetReply(kAccessibleV1, {200,
                                R"({"status":200,"data":[{"stationip":"127.0.0.2","port":)" +
                                    std::to_string(stations.b.port()) + R"(,"prgmid":")" + std::to_string(kChannelA) +
                                    R"("}]})",
                                "application/json"});
  Reader reader(handle);
  // Reading 70 new units first shows that the viewer plays from station A before the alert
  // arrives.
  ASSERT_TRUE(reader.WaitFor(stations.media->last_sequence() + 70, 120s));
  SendAsServer(QvlMsg::ALERT, AlertBody{kResultAlreadyStopped});
  // The restore runs on the engine's job queue, so the request has to be awaited before the list
  // is indexed.
  ASSERT_TRUE(http.WaitForRequests(1, 60s, "get"));
  EXPECT_EQ(http.Requests("get")[0].path, kAccessibleV1);
  ExpectPlayingFromB(reader);
  EXPECT_EQ(QVL_GetChannelId(handle), kChannelA);
}

TEST_F(ChannelMoves, TheRestoreInformationIsWhatTheProgramApiSays) {
  http.SetReply(kAccessibleV1, {200,
                                R"({"data":{"stationip":"127.0.0.2","stationipv6":"::1","port":3311,"prgmid":"77",)"
                                R"("pprgmid":78,"rprgmid":79,"uniqid":")" + std::string(200, 'u') + R"("}})",
                                "application/json"});
  http.SetReply("/svc/wexplayer/api/lumbra/program/accessible/v2",
                {200, R"({"status":404,"data":[]})", "application/json"});
  QVL_RESTORE_INFO info;
  // The pattern makes a field that the call leaves unwritten differ from the expected values.
  std::memset(&info, 0x5A, sizeof info);
  // Any version but 2 and 3 asks the first path.
  ASSERT_EQ(QVL_GetRestoreInfo(handle, 7, &info), 0u);
  EXPECT_EQ(std::u16string(info.stationIp), u"127.0.0.2");
  EXPECT_EQ(std::u16string(info.stationIpv6), u"::1");
  EXPECT_EQ(info.port, 3311);
  // The reply's 200 characters are cut to 128, and the text is still terminated.
  EXPECT_EQ(std::string(info.uniqid), std::string(128, 'u'));
  EXPECT_EQ(info.prgmid, 77u);
  EXPECT_EQ(info.pprgmid, 78u);
  EXPECT_EQ(info.rprgmid, 79u);
  // A null record is allowed: the query is made and its result returned, and it counts among the
  // four requests below.
  EXPECT_EQ(QVL_GetRestoreInfo(handle, 1, nullptr), 0u);
  EXPECT_EQ(QVL_GetRestoreInfo(handle, 2, &info), 404u);
  EXPECT_EQ(QVL_GetRestoreInfo(handle, 3, &info), kResultInvalidLength);  // no reply at all
  const auto requests = http.Requests("get");
  // One request for each of the four calls, so neither the 404 nor the missing reply is asked
  // again here, unlike in a restore job.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, kAccessibleV1);
  EXPECT_EQ(requests[2].path, "/svc/wexplayer/api/lumbra/program/accessible/v2");
  EXPECT_EQ(requests[3].path, "/svc/wexplayer/api/lumbra/program/accessible/v3");
  // The export takes no id; the one in the query comes from the channel behind the handle.
  EXPECT_EQ(requests[0].Param("prgmid"), std::to_string(kChannelA));
}

TEST_F(ChannelMoves, AMigrationOfTheServerMovesTheViewerToTheTarget) {
  CQVLSysParam::GetInstance().Parse("<QVL_PARAM><QVL_MIGRATE_ENABLE>1</QVL_MIGRATE_ENABLE></QVL_PARAM>");
  Reader reader(handle);
  ASSERT_TRUE(reader.WaitFor(stations.media->last_sequence() + 70, 120s));
  // The entry names station B by a usable address and gives channel B as the new id, so the job
  // needs nothing from the program API.
  RedirectInfoExBody redirect{{{"127.0.0.2", "", stations.b.port(), 1, 0, kChannelB}}};
  SendAsServer(QvlMsg::QVL_REDIRECT_INFO_EX, redirect);
  ExpectPlayingFromB(reader);
  EXPECT_EQ(QVL_GetChannelId(handle), kChannelB);
  // The move replaces the current id but keeps the chain, whose first entry is still the id the
  // viewer was opened with.
  EXPECT_EQ(QVL_GetFirstChannelIdInChain(handle), kChannelA);
  EXPECT_EQ(http.RequestCount("get"), 0u);
}

}  // namespace
}  // namespace qvl
