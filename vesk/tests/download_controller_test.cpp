// The download controller: its per-segment decision as a step machine driven from a
// table, the timetable wait, and the real controller against recording "FennLive
// Server" and "Log Server" endpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_config.h"
#include "download_controller/live_download_controller.h"
#include "download_controller/segment_decision.h"
#include "recording_endpoint.h"
#include "segment/segment_contexts.h"
#include "server/log_record.h"
#include "server/log_server.h"
#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- the decision, step by step ---

struct World {
  // One entry is used up by each wait. True means the wait was ended early, false that it ran out;
  // the source may differ from the starting one, as when a peer announces a local segment
  // meanwhile.
  std::vector<std::pair<bool, SegmentSource>> waits;  // outcome and source after each wait
  std::vector<bool> urgent;                            // ProcessUrgentSegment answers
  int64_t waiting_ms = 0;                              // what the timetable gives
};

// A trace of what the controller would do, in order.
std::string RunDecision(bool server_download_only, SegmentSource source, const World& world) {
  SegmentDecision decision(server_download_only, source);
  // 200 is the pre-wait in milliseconds; it appears in the trace as "wait200" for a local segment.
  DecisionAction action = decision.Begin(200);
  std::string trace;
  size_t wait = 0;
  size_t urgent = 0;
  // The bound turns a decision that never reaches kDone into a failed comparison instead of an
  // endless loop.
  for (int steps = 0; steps < 20; ++steps) {
    // The effects of one action are printed in a fixed order before its next step is taken. The
    // expected strings therefore fix the order of the steps, but not an order among the effects
    // within a single action.
    if (!action.line.empty()) trace += "'" + action.line + "' ";
    if (action.request) trace += "request ";
    if (action.record_server_download) trace += "record8 ";
    if (action.record_waiting_log) {
      trace += "record9(" + std::to_string(decision.waiting_ms()) + (decision.waiting_timed_out() ? ",timeout" : "") +
               ") ";
    }
    switch (action.next) {
      case DecisionAction::Next::kDone:
        return trace + "done";
      case DecisionAction::Next::kWait:
        trace += "wait" + std::to_string(action.wait_ms) + " ";
        // A table row that supplies too few outcomes shows up as readable text in the trace rather
        // than as a read past the end of the vector.
        if (wait >= world.waits.size()) return trace + "<no wait outcome>";
        action = decision.OnWaited(world.waits[wait].first, world.waits[wait].second);
        ++wait;
        break;
      case DecisionAction::Next::kCheckUrgent:
        trace += "urgent? ";
        if (urgent >= world.urgent.size()) return trace + "<no urgent answer>";
        action = decision.OnUrgentChecked(world.urgent[urgent++]);
        break;
      case DecisionAction::Next::kTimetable:
        trace += "timetable ";
        action = decision.OnTimetable(world.waiting_ms);
        break;
    }
  }
  return trace + "<runaway>";
}

// Each row is one whole path. For the local segment announced by a peer, the 200 ms pre-wait runs
// out with the source now Peer, so the timetable is asked and gives 800; that wait also runs out,
// which leads to a request and "record9(800,timeout)". Had the source stayed Local, the request
// would have followed the pre-wait directly, with record8 instead.
TEST(SegmentDecisionTest, Table) {
  constexpr auto Local = SegmentSource::Local;
  constexpr auto Peer = SegmentSource::Peer;
  constexpr auto Direct = SegmentSource::PreHaveDirect;
  struct Row {
    const char* name;
    bool server_download_only;
    SegmentSource source;
    World world;
    const char* expected;
  };
  const Row rows[] = {
      {"origin-only: at once, no records", true, Peer, {}, "'Server Download Only Index' request done"},
      {"origin-only wins over a local source", true, Local, {}, "'Server Download Only Index' request done"},
      {"local, completes in the pre-wait", false, Local, {{{true, Local}}, {false}, 0},
       "'Pre Waiting Time' wait200 urgent? 'Pre Waiting Time - Completed' done"},
      {"local, made urgent in the pre-wait", false, Local, {{{true, Local}}, {true}, 0},
       "'Pre Waiting Time' wait200 urgent? done"},
      {"local, never completes", false, Local, {{{false, Local}}, {}, 0},
       "'Pre Waiting Time' wait200 request record8 done"},
      {"local, a peer announced it during the wait", false, Local, {{{false, Peer}, {false, Peer}}, {}, 800},
       "'Pre Waiting Time' wait200 timetable 'Waiting Time : 800' wait800 'Waiting Timeout' request "
       "record9(800,timeout) done"},
      {"peer, arrives in time", false, Peer, {{{true, Peer}}, {false}, 3000},
       "timetable 'Waiting Time : 3000' wait3000 urgent? 'Waiting Stopped - Segment Completed' record9(3000) done"},
      {"peer, urgent after a seek", false, Peer, {{{true, Peer}}, {true}, 3000},
       "timetable 'Waiting Time : 3000' wait3000 urgent? record9(3000) done"},
      {"peer, the moment has passed", false, Peer, {{{false, Peer}}, {}, -1000},
       "timetable 'Waiting Time : -1000' wait-1000 'Waiting Timeout' request record9(-1000,timeout) done"},
      {"pre-have direct uses the wait it is given", false, Direct, {{{false, Direct}}, {}, 450},
       "timetable 'Waiting Time : 450' wait450 'Waiting Timeout' request record9(450,timeout) done"},
  };
  for (const Row& row : rows) EXPECT_EQ(RunDecision(row.server_download_only, row.source, row.world), row.expected) << row.name;
}

// The wait is the playback time minus the start minus the non-initial time, cut to whole
// milliseconds, and halved for PreHaveDirect. So 1901 - 1000 gives 901 for a peer and 450 for
// PreHaveDirect. Negative results are kept: they mean that the moment has passed.
TEST(SegmentDecisionTest, TimetableWait) {
  // Nanoseconds in a millisecond; playback and start are in nanoseconds, while the result is in
  // milliseconds.
  constexpr int64_t ms = 1000000;
  const int64_t start = 5000 * ms;
  struct Row {
    int64_t playback_ns;
    uint32_t non_initial_ms;
    SegmentSource source;
    int64_t expected;
  };
  const Row rows[] = {
      {start + 1901 * ms, 1000, SegmentSource::Peer, 901},
      {start + 1901 * ms, 1000, SegmentSource::PreHaveDirect, 450},
      {start + 1000 * ms + 900000, 1000, SegmentSource::Peer, 0},  // 0.9 ms: whole milliseconds only
      {start, 1000, SegmentSource::Peer, -1000},
      {start + 500000, 1000, SegmentSource::Peer, -999},  // truncated toward zero
      {start - 1 * ms, 1000, SegmentSource::PreHaveDirect, -500},
      {start + 6000 * ms, 0, SegmentSource::Local, 6000},
      {INT64_MAX, 4294967295u, SegmentSource::Peer, (INT64_MAX - int64_t{4294967295} * ms - start) / ms},
  };
  // The last row holds the largest inputs: 4294967295 ms is about 4.3e15 ns, which fits only if
  // the multiplication is done in 64 bits. The row at 500000 ns comes to -999.5 ms and must give
  // -999, not -1000.
  for (const Row& row : rows) {
    EXPECT_EQ(TimetableWaitMs(row.playback_ns, start, row.non_initial_ms, row.source), row.expected)
        << row.playback_ns;
  }
}

// --- the controller on real threads ---

class FakeChannel : public DownloadControllerObserver {
 public:
  // Called from the controller's threads while the test reads the list, hence the lock. The time
  // is kept so that tests can measure the pre-wait and the gap between retries.
  void OnServerDownloadRequested(uint32_t index) override {
    std::lock_guard guard(lock_);
    requested_.emplace_back(index, Clock::now());
  }
  // An index without an entry reports one range from 0 to the largest 32-bit value, which the
  // controller takes as "the whole segment" and sends as message 1001. Stored ranges lead to
  // message 1002, and an empty list to no message at all.
  RangePairs GetIncompleteRange(uint32_t index) override {
    std::lock_guard guard(lock_);
    auto found = ranges_.find(index);
    return found == ranges_.end() ? RangePairs{{0, 0xFFFFFFFFu}} : found->second;
  }
  void SetRanges(uint32_t index, RangePairs ranges) {
    std::lock_guard guard(lock_);
    ranges_[index] = std::move(ranges);
  }
  // Returns a copy, so the caller can walk it while further requests are being recorded.
  std::vector<std::pair<uint32_t, Clock::time_point>> Requested() const {
    std::lock_guard guard(lock_);
    return requested_;
  }

 private:
  mutable std::mutex lock_;
  std::map<uint32_t, RangePairs> ranges_;
  std::vector<std::pair<uint32_t, Clock::time_point>> requested_;
};

class DownloadControllerTest : public ::testing::Test {
 protected:
  // The controller is built here but not started. It holds pointers to the channel, the
  // configuration and the contexts, and tests that change a setting do so before they call
  // Initialize.
  void SetUp() override {
    config_.channel_id = "dc_test";
    config_.service_id = kServiceFennLive;
    SetLiveDefaultConfig(config_, "");
    controller_ = std::make_unique<LiveDownloadController>(&channel_, &config_.download_controller, &config_,
                                                           &contexts_);
  }
  // Ends the controller while the objects it points to and the recording endpoints still exist.
  void TearDown() override { controller_.reset(); }

  // Must come before EnqueueSegment for the same index, because a segment without a context is
  // skipped. The duration matters beyond the segment itself: the timetable uses it to place the
  // segments that follow.
  void AddContext(uint32_t index, SegmentSource source, bool server_download_only = false,
                  uint32_t duration_us = 2000000) {
    ASSERT_TRUE(contexts_.Add(std::make_shared<SegmentContext>(index, 262144, duration_us, server_download_only, 0,
                                                               source, 1, "seg_" + std::to_string(index) + ".ts",
                                                               "", Origin(index))));
  }
  static std::string Origin(uint32_t index) { return "origin.test/live/seg_" + std::to_string(index) + ".ts"; }

  // Message 1001 asks for a whole segment and 1002 for ranges of it.
  std::vector<Message> Requests(uint16_t id) const {
    std::vector<Message> found;
    for (auto& m : fenn_.Received()) {
      if (m.id == id) found.push_back(m);
    }
    return found;
  }
  // Decodes the matching log messages and checks on the way that they carry no sender. One that
  // cannot be decoded fails the test and is left out of the result.
  std::vector<nlohmann::json> Records(uint16_t id) const {
    std::vector<nlohmann::json> found;
    for (auto& m : log_.Received()) {
      if (m.id != id) continue;
      EXPECT_TRUE(m.from.empty());
      auto document = DecodeLogDocument(m);
      EXPECT_TRUE(document.has_value());
      if (document) found.push_back(*document);
    }
    return found;
  }
  // Every decision task has ended and been collected.
  bool Idle() {
    // The count is also zero before a task has started, so a test first waits for a sign of the
    // task, such as a request or a count of one, and only then for this.
    return testsupport::WaitUntil([&] { return controller_->task_count() == 0; }, 10s, 5ms);
  }
  // Lets the router deliver what the tasks posted before counting.
  static void Settle() { std::this_thread::sleep_for(200ms); }

  test::RecordingEndpoint fenn_{"FennLive Server"};
  test::RecordingEndpoint log_{"Log Server"};
  ChannelConfig config_;
  SegmentContexts contexts_{"dc_test"};
  FakeChannel channel_;
  std::unique_ptr<LiveDownloadController> controller_;
};

TEST_F(DownloadControllerTest, LocalSegmentThatNeverCompletesIsRequestedOnceAfterThePreWait) {
  controller_->Initialize(0);
  AddContext(0, SegmentSource::Local);
  // Taken before the announcement, so the measured time cannot come out shorter than the real
  // pre-wait.
  const auto enqueued = Clock::now();
  controller_->EnqueueSegment(0);
  ASSERT_TRUE(fenn_.WaitFor(1, 5s));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Records(LogServer::kServerDownload).size() == 1; }, 5s));
  ASSERT_TRUE(Idle());
  Settle();

  const auto requested = channel_.Requested();
  ASSERT_EQ(requested.size(), 1u);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(requested[0].second - enqueued);
  // Not before the pre-wait; the upper bound only tells "after the pre-wait" from a later
  // retry on a loaded machine.
  EXPECT_GE(after.count(), 150);
  EXPECT_LE(after.count(), 1000);

  const auto requests = Requests(1001);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].from, "dc_test");
  ASSERT_EQ(requests[0].args.size(), 2u);
  EXPECT_EQ(std::get<std::string>(requests[0].args[0]), Origin(0));
  EXPECT_EQ(std::get<uint32_t>(requests[0].args[1]), 0u);
  EXPECT_EQ(fenn_.Count(), 1u);

  const auto records = Records(LogServer::kServerDownload);
  ASSERT_EQ(records.size(), 1u);
  // Compared as a whole document, so an additional member would fail the test as well.
  EXPECT_EQ(records[0], (nlohmann::json{{"channel", "dc_test"}, {"index", 0}}));
  // The decision ended after the pre-wait without asking the timetable, so there is no timetable
  // wait to record.
  EXPECT_TRUE(Records(LogServer::kWaitingLog).empty());
}

TEST_F(DownloadControllerTest, LocalSegmentCompletedDuringThePreWaitIsNotRequested) {
  // A pre-wait of five seconds leaves ample room for the completion to arrive while the task is
  // still waiting.
  config_.download_controller.prehave_waiting_timeout = 5000;
  controller_->Initialize(0);
  AddContext(0, SegmentSource::Local);
  controller_->EnqueueSegment(0);
  // Completing the segment before its task exists would test a different path, so the test waits
  // for the task first.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return controller_->task_count() == 1; }, 5s, 1ms));
  controller_->CompleteSegment(0);
  ASSERT_TRUE(Idle());
  Settle();
  EXPECT_TRUE(channel_.Requested().empty());
  EXPECT_EQ(fenn_.Count(), 0u);
  EXPECT_TRUE(Records(LogServer::kServerDownload).empty());
  EXPECT_TRUE(Records(LogServer::kWaitingLog).empty());
  // A completed index is never queued again.
  controller_->EnqueueSegment(0);
  Settle();
  EXPECT_EQ(controller_->task_count(), 0u);
}

TEST_F(DownloadControllerTest, SeekMakesTheNextSegmentsUrgent) {
  controller_->Initialize(100);
  // The seek makes 100 and the two segments after it urgent, so their waits are cut short and they
  // are fetched now.
  controller_->NotifySeeked(100);
  for (uint32_t i = 100; i <= 103; ++i) {
    AddContext(i, SegmentSource::Peer);
    controller_->EnqueueSegment(i);
  }
  ASSERT_TRUE(fenn_.WaitFor(3, 5s));
  // Urgent segments leave a server download record although their source is a peer, and a waiting
  // record too. That is why four waiting records are expected below: three urgent ones and 103.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Records(LogServer::kServerDownload).size() == 3; }, 5s));
  Settle();
  std::vector<uint32_t> indexes;
  for (auto& m : Requests(1001)) indexes.push_back(std::get<uint32_t>(m.args[1]));
  // The tasks run side by side and may send in any order, so the indexes are sorted before they
  // are compared.
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<uint32_t>{100, 101, 102}));
  EXPECT_EQ(fenn_.Count(), 3u);  // 103 is still waiting for its time (about 5 s)
  // The task that remains is that of 103. Three segments of two seconds lie between the seek
  // position and it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return controller_->task_count() == 1; }, 5s, 5ms));

  // Release ends 103's wait as if it had completed: no request, a waiting record in time.
  controller_->Release();
  Settle();
  EXPECT_EQ(fenn_.Count(), 3u);
  const auto waiting = Records(LogServer::kWaitingLog);
  ASSERT_EQ(waiting.size(), 4u);
  bool found_103 = false;
  for (const auto& record : waiting) {
    if (record["index"] != 103) continue;
    found_103 = true;
    EXPECT_FALSE(record["waiting_timeout"].get<bool>());
    // This member holds the wait the timetable planned, not the time that passed, so it stays
    // large although Release cut the wait short.
    EXPECT_GT(record["measured_waiting_time"].get<int64_t>(), 3000);
  }
  EXPECT_TRUE(found_103);
}

TEST_F(DownloadControllerTest, ASecondSeekReplacesTheUrgentSet) {
  // Two urgent segments for each seek: the first seek marks 10 and 11, and the second must drop
  // them in favour of 20 and 21.
  config_.download_controller.seeking_consecutive_count = 2;
  controller_->Initialize(10);
  controller_->NotifySeeked(10);
  controller_->NotifySeeked(20);
  for (uint32_t i : {10u, 20u, 21u, 22u}) {
    // With a minute per segment, 22 lies two minutes after the new anchor, so it cannot time out
    // during the test and be mistaken for an urgent one.
    AddContext(i, SegmentSource::Peer, false, 60000000);
    controller_->EnqueueSegment(i);
  }
  ASSERT_TRUE(fenn_.WaitFor(3, 5s));
  Settle();
  std::vector<uint32_t> indexes;
  for (auto& m : Requests(1001)) indexes.push_back(std::get<uint32_t>(m.args[1]));
  std::sort(indexes.begin(), indexes.end());
  // 10 lies before the new anchor: it is estimated as needed now and times out at once.
  EXPECT_EQ(indexes, (std::vector<uint32_t>{10, 20, 21}));
}

TEST_F(DownloadControllerTest, PartlyArrivedSegmentAsksForTheMissingRangesOnly) {
  // Segments 6 and 7 play two and four seconds after the anchor, so taking off 60000 ms leaves
  // about -58000 and -56000, and the waits end as timeouts without any delay.
  config_.download_controller.non_initial_segment_waiting_timeout = 60000;  // every wait is over at once
  channel_.SetRanges(5, {{65536, 131071}, {196608, 262143}});
  channel_.SetRanges(7, {});  // the generator does not hold it
  controller_->Initialize(5);
  for (uint32_t i : {5u, 6u, 7u}) {
    AddContext(i, SegmentSource::Peer);
    controller_->EnqueueSegment(i);
  }
  ASSERT_TRUE(fenn_.WaitFor(2, 5s));
  // Segment 7 sends no request, so the requests alone cannot tell when it is finished; its waiting
  // record can.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Records(LogServer::kWaitingLog).size() == 3; }, 5s));
  ASSERT_TRUE(Idle());
  Settle();

  const auto partial = Requests(1002);
  ASSERT_EQ(partial.size(), 1u);
  ASSERT_EQ(partial[0].args.size(), 3u);
  EXPECT_EQ(std::get<std::string>(partial[0].args[0]), Origin(5));
  EXPECT_EQ(std::get<uint32_t>(partial[0].args[1]), 5u);
  // Both ends of a range are inclusive and the ranges are joined by commas. The segment has 262144
  // bytes, so its last byte is 262143.
  EXPECT_EQ(std::get<std::string>(partial[0].args[2]), "65536-131071,196608-262143");
  const auto whole = Requests(1001);
  ASSERT_EQ(whole.size(), 1u);
  // No ranges were set for 6, so the channel reports it as missing completely and the whole
  // segment is requested.
  EXPECT_EQ(std::get<uint32_t>(whole[0].args[1]), 6u);
  EXPECT_EQ(fenn_.Count(), 2u);
  // 7 was asked about but nothing could be sent.
  EXPECT_EQ(channel_.Requested().size(), 3u);
  for (const auto& record : Records(LogServer::kWaitingLog)) {
    EXPECT_TRUE(record["waiting_timeout"].get<bool>());
    // The planned wait is negative because the moment had passed, while the time actually spent
    // cannot fall below zero.
    EXPECT_LT(record["measured_waiting_time"].get<int64_t>(), 0);
    EXPECT_GE(record["real_waiting_time"].get<int64_t>(), 0);
    EXPECT_EQ(record["channel"], "dc_test");
  }
}

TEST_F(DownloadControllerTest, RetriesFollowTheDownloadTimeout) {
  config_.download_controller.non_initial_segment_waiting_timeout = 60000;
  // Two retries after the first request make three requests in all. The channel keeps reporting
  // the segment as incomplete, so every retry is used.
  config_.download_controller.segment_download_retry_max_count = 2;
  config_.download_controller.segment_download_timeout = 150;
  controller_->Initialize(1);
  AddContext(1, SegmentSource::Peer);
  controller_->EnqueueSegment(1);
  ASSERT_TRUE(fenn_.WaitFor(3, 5s));
  ASSERT_TRUE(Idle());
  Settle();
  const auto requested = channel_.Requested();
  ASSERT_EQ(requested.size(), 3u);
  EXPECT_EQ(fenn_.Count(), 3u);
  for (size_t i = 1; i < requested.size(); ++i) {
    // Each retry follows the one before by the 150 ms download timeout; 140 leaves room for timer
    // inaccuracy.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(requested[i].second - requested[i - 1].second)
                  .count(),
              140);
  }
  // The waiting record's real time covers the retries.
  const auto waiting = Records(LogServer::kWaitingLog);
  ASSERT_EQ(waiting.size(), 1u);
  // Two timeouts of 150 ms lie between the first and the last request, so about 300 ms must be
  // included, with 280 as the tolerant bound.
  EXPECT_GE(waiting[0]["real_waiting_time"].get<int64_t>(), 280);
}

TEST_F(DownloadControllerTest, OriginOnlySegmentIsRequestedAtOnceWithoutRecords) {
  controller_->Initialize(0);
  // The source is a peer, but the origin-only mark takes precedence: no wait takes place, so
  // neither kind of record is written.
  AddContext(3, SegmentSource::Peer, /*server_download_only=*/true);
  controller_->EnqueueSegment(3);
  ASSERT_TRUE(fenn_.WaitFor(1, 5s));
  ASSERT_TRUE(Idle());
  Settle();
  EXPECT_EQ(fenn_.Count(), 1u);
  EXPECT_TRUE(Records(LogServer::kServerDownload).empty());
  EXPECT_TRUE(Records(LogServer::kWaitingLog).empty());
}

TEST_F(DownloadControllerTest, IdleControllerSleepsUntilASegmentIsAnnounced) {
  controller_->Initialize(0);
  AddContext(3, SegmentSource::Peer, /*server_download_only=*/true);
  // Nothing to do: the monitoring thread waits instead of passing every millisecond.
  const uint64_t before = controller_->idle_wakeups();
  std::this_thread::sleep_for(300ms);
  // A thread that woke every millisecond would count about 300 in this time; two are allowed for a
  // stray wakeup.
  EXPECT_LE(controller_->idle_wakeups() - before, 2u);

  // An announcement wakes it: the segment is dispatched and its ended task collected.
  controller_->EnqueueSegment(3);
  ASSERT_TRUE(fenn_.WaitFor(1, 5s));
  ASSERT_TRUE(Idle());
  // A new starting value is taken once the task has been collected, so wakeups caused by the
  // dispatch are not counted as idle ones.
  const uint64_t after_task = controller_->idle_wakeups();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(controller_->idle_wakeups() - after_task, 2u);
}

TEST_F(DownloadControllerTest, SegmentWithoutContextIsSkipped) {
  controller_->Initialize(0);
  controller_->EnqueueSegment(9);
  // A skipped segment gives no signal to wait for, so a fixed pause has to do before checking that
  // nothing was started or sent.
  Settle();
  EXPECT_EQ(controller_->task_count(), 0u);
  EXPECT_EQ(fenn_.Count(), 0u);
}

TEST_F(DownloadControllerTest, ASecondInitializeChangesNothing) {
  controller_->Initialize(5);
  controller_->Initialize(9);
  // The timetable is shared with the controller's threads, so its mutex must be held while the
  // first index is read.
  std::lock_guard guard(controller_->timetable().mutex());
  EXPECT_EQ(controller_->timetable().first_index(), 5u);
}

TEST_F(DownloadControllerTest, ReleaseEndsManyWaitingTasksPromptly) {
  // With nothing taken off the estimates, a segment placed minutes ahead really waits that long,
  // so a task that ends early was ended by Release.
  config_.download_controller.non_initial_segment_waiting_timeout = 0;
  controller_->Initialize(0);
  // No more than the timetable keeps: a task that reaches its estimate after the anchor
  // was trimmed away estimates "now" and would fetch at once.
  constexpr uint32_t kCount = PlaybackTimetable::kMaxEntries - 1;
  for (uint32_t i = 1; i <= kCount; ++i) {
    AddContext(i, SegmentSource::Peer, false, 60000000);  // each a minute later than the one before
    controller_->EnqueueSegment(i);
  }
  // Release must meet all the tasks while they wait; one not yet started would leave no waiting
  // record and spoil the count below.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return controller_->task_count() == kCount; }, 10s, 5ms));
  const auto start = Clock::now();
  controller_->Release();
  // The waits would last from minutes to hours, so finishing within three seconds shows that
  // Release wakes the tasks instead of letting their time run out.
  EXPECT_LT(Clock::now() - start, 3s);
  Settle();
  EXPECT_EQ(fenn_.Count(), 0u);
  // Every woken task still writes its waiting record, but none turns the early end into a
  // download, so the request count above stays zero.
  EXPECT_EQ(Records(LogServer::kWaitingLog).size(), kCount);
}

}  // namespace
}  // namespace vesk
