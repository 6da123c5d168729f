/*
 * Feeds download bytes, segment events and peer documents to a StatisticAggregator and checks the
 * records it sends. Most tests move a fake clock and call Tick themselves; the last two run the
 * real thread. Records arrive asynchronously at the "Log Server" and "Tracker" endpoints, so tests
 * wait for the expected number and, where an extra one would be an error, pause before counting
 * again. At the log server id 2 is the content record, 3 a segment record and 4 the segment
 * summary; at the tracker 4 is the peer record. Destroying the aggregator runs a final pass, so
 * its config and clock must outlive it.
 */
#include "statistic/statistic_aggregator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel/channel_config.h"
#include "recording_endpoint.h"
#include "server/log_record.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::RecordingEndpoint;

constexpr int64_t kEpochUs = 1'700'000'000'000'000;

// Both clocks move only when the test says so.
struct FakeClock {
  wex::ManualSteadyClock steady_ns;
  std::atomic<int64_t> epoch_us{kEpochUs};
  StatisticClock get() {
    // The second function captures this, so the FakeClock must outlive the aggregator that holds
    // it.
    return StatisticClock{steady_ns.clock(), [this] { return epoch_us.load(); }};
  }
  int64_t steady() const { return steady_ns.now(); }
  // Takes milliseconds and moves both clocks by the same amount: 1500 adds 1,500,000 to epoch_us.
  void advance(int64_t ms) {
    steady_ns.Advance(ms * wex::kNsPerMs);
    epoch_us += ms * 1000;
  }
};

// Gives a JSON null when the argument is not bytes or does not decode, so a comparison fails with
// a readable message. A missing argument throws from at().
json Document(const Message& message, size_t arg = 0) {
  const auto* bytes = std::get_if<Bytes>(&message.args.at(arg));
  if (!bytes) return json();
  return DecodeLogDocument(*bytes).value_or(json());
}

// A channel's record and the two endpoints the statistics talk to.
class StatisticTest : public ::testing::Test {
 protected:
  // Sets config_ up for a live channel. Call it before Make; tests then adjust single values on
  // top of these defaults.
  void MakeLive() {
    config_.channel_id = "u1_main_p1";
    config_.service_type = ServiceType::kLive;
    config_.service_id = kServiceFennLive;
    SetLiveDefaultConfig(config_, "0123456789abcdef0123456789abcdef");
  }
  void MakeVod() {
    config_.channel_id = "v1_main_p1";
    config_.service_type = ServiceType::kVod;
    config_.service_id = kServiceFennVod;
    SetVodDefaultConfig(config_);
  }
  std::unique_ptr<StatisticAggregator> Make() {
    // The aggregator gets pointers into config_, not a copy: tests change settings after this call
    // and read back flags that it cleared.
    return std::make_unique<StatisticAggregator>(&config_.statistic_aggregator, &config_, clock_.get());
  }
  // Messages of `id` that reached "Log Server", once at least `at_least` of them did
  // (other records, such as the logger's errors, arrive there too).
  std::vector<Message> LogRecords(uint16_t id, size_t at_least = 0) {
    std::vector<Message> out;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          // The predicate runs again on each poll, so the matches of the previous poll must go
          // first.
          out.clear();
          for (auto& m : log_server_.Received()) {
            if (m.id == id) out.push_back(m);
          }
          return out.size() >= at_least;
        },
        5s))
        << "records of id " << id;
    return out;
  }

  ChannelConfig config_;
  FakeClock clock_;
  RecordingEndpoint log_server_{"Log Server"};
  RecordingEndpoint tracker_{"Tracker"};
};

TEST_F(StatisticTest, LiveContentRecordOnlyWhenTheChannelEnds) {
  MakeLive();
  auto stats = Make();
  // The time passed here is the start from which the content record's elapsed_time counts.
  stats->Initialize(clock_.steady());  // defaults: the thread ticks every 10 s, never in this test
  stats->AddDownloadSize(1, kFromPeer, 3000);
  stats->AddDownloadSize(1, kFromOrigin, 1000);
  stats->AddDownloadSize(2, kFromCache, 7);
  stats->AddDownloadSize(2, 9, 100);  // unknown source: ignored
  // The record's size of 4000 agrees with this counter; the three sources together would give
  // 4007.
  config_.content_bytes += 4000;
  for (int i = 0; i < 10; ++i) {
    clock_.advance(10000);
    stats->Tick();
  }
  // Ten ticks of 10,000 ms and these 500 ms make the elapsed_time of 100500.
  clock_.advance(500);
  stats.reset();
  EXPECT_TRUE(tracker_.WaitFor(1, 5s)) << "the peer record of the first tick";
  auto content = LogRecords(2, 1);
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].to, "Log Server");
  EXPECT_EQ(content[0].from, "");
  // This record's epoch_time is in milliseconds and is the time of sending, hence the division of
  // kEpochUs by 1000.
  EXPECT_EQ(Document(content[0]), json({{"channel", "u1_main_p1"},
                                       {"size", 4000},
                                       {"download_peer", 3000},
                                       {"download_origin", 1000},
                                       {"download_cache", 7},
                                       {"elapsed_time", 100500},
                                       {"epoch_time", kEpochUs / 1000 + 100500}}));
  EXPECT_FALSE(config_.statistic_aggregator.content.aggregate_flag) << "sent once per channel";
}

// The timeout counts from Complete, not from the start: 999 ms later nothing is due, at 1000 ms
// the record goes out. Later ticks and the end of the channel must not repeat it.
TEST_F(StatisticTest, VodContentRecordAfterTheTimeoutOnce) {
  MakeVod();
  config_.statistic_aggregator.content.timeout = 1000;
  auto stats = Make();
  stats->Initialize(clock_.steady());
  stats->AddDownloadSize(0, kFromCache, 500);
  // Not complete yet, so this tick must not send the content record.
  stats->Tick();
  clock_.advance(2000);
  stats->content().Complete();
  clock_.advance(999);
  stats->Tick();
  stats->Tick();
  EXPECT_TRUE(config_.statistic_aggregator.content.aggregate_flag) << "not yet";
  clock_.advance(1);
  stats->Tick();
  clock_.advance(60000);
  stats->Tick();
  stats.reset();  // a VOD channel's end sends nothing more
  // Waits for the first record. The snapshot after the pause then shows whether a second one
  // followed.
  LogRecords(2, 1);
  std::this_thread::sleep_for(100ms);  // a second record would have arrived by now
  auto content = LogRecords(2);
  ASSERT_EQ(content.size(), 1u);
  const json doc = Document(content[0]);
  EXPECT_EQ(doc["channel"], "v1_main_p1");
  EXPECT_EQ(doc["download_cache"], 500);
  // 2000 + 999 + 1 ms: the time from the start to the sending, not to the completion at 2000.
  EXPECT_EQ(doc["elapsed_time"], 3000);
}

// The flag selects which segments get a record of their own; the summary covers all three whatever
// the flag. Segment 11 takes its bytes from the origin, 10 and 12 from peers.
TEST_F(StatisticTest, SegmentRecordsByReportFlag) {
  struct Case {
    const char* name;
    uint8_t report_flag;
    std::vector<uint32_t> reported;  // indexes with a per-segment record
  };
  const std::vector<Case> cases = {
      {"0x80 every segment", 0x80, {10, 11, 12}},
      {"0x01 only those that took origin bytes", 0x01, {11}},
      {"0x02 only restarted downloads (never: one start per segment)", 0x02, {}},
      {"0x00 only the summary", 0x00, {}},
  };
  for (const Case& c : cases) {
    ChannelConfig config;
    config.channel_id = "u1_main_p1";
    SetLiveDefaultConfig(config, "");
    config.statistic_aggregator.segment.report_flag = c.report_flag;
    config.statistic_aggregator.segment.report_interval = 1;
    FakeClock clock;
    RecordingEndpoint* log = &log_server_;
    // The endpoint is shared by the cases, so what earlier ones left there is counted off.
    const size_t before = log->Count();
    {
      StatisticAggregator stats(&config.statistic_aggregator, &config, clock.get());
      auto& segment = stats.segment();
      for (uint32_t index : {10u, 11u, 12u}) {
        segment.Update(index, SegmentStatisticHandler::kDownloadStarted, 0);
        segment.Update(index, SegmentStatisticHandler::kDownloadStarted, 0);  // counts once
        stats.AddDownloadSize(index, index == 11 ? kFromOrigin : kFromPeer, 1000);
        segment.Update(index, SegmentStatisticHandler::kCompleted, 1000);
      }
      // Brings the segments to their 10 s timeout; without it the pass would leave them for later.
      clock.advance(10000);
      stats.Tick();
      // The pass removes finished segments even when the flag gives them no record of their own.
      EXPECT_EQ(segment.record_count(), 0u) << c.name;
      stats.Release();
    }
    const size_t expected = c.reported.size() + 2;  // the summary, and the live content record at the end
    ASSERT_TRUE(log->WaitFor(before + expected, 5s)) << c.name;  // nothing else is logged here
    std::this_thread::sleep_for(50ms);
    auto all = log->Received();
    EXPECT_EQ(all.size(), before + expected) << c.name;
    std::vector<Message> mine(all.begin() + static_cast<long>(before), all.end());
    std::vector<uint32_t> reported;
    json summary;
    for (const Message& m : mine) {
      if (m.id == 3) reported.push_back(Document(m)["index"].get<uint32_t>());
      if (m.id == 4) summary = Document(m);
    }
    // Messages can arrive in another order than they were sent.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, c.reported) << c.name;
    // Segments 10 and 12 give the 2000 peer bytes, 11 the 1000 origin bytes, and the size is the
    // sum of the three completed sizes.
    EXPECT_EQ(summary, json({{"channel", "u1_main_p1"},
                             {"size", 3000},
                             {"download_peer", 2000},
                             {"download_origin", 1000},
                             {"download_cache", 0},
                             {"count", 3}}))
        << c.name;
  }
}

// Timeline in ms: start 0, retry 1500, completion 2000, late piece 7000, pass at 12000. So
// elapsed_time is 2000 and real_elapsed_time 7000. The late 100 bytes raise download_peer to
// 60100, but size stays at the 65536 given on completion.
TEST_F(StatisticTest, SegmentRecordCarriesEveryMember) {
  MakeLive();  // report_flag 0x80, a pass every 3 ticks, timeout 10 s
  auto stats = Make();
  auto& segment = stats->segment();
  segment.Update(5, SegmentStatisticHandler::kDownloadStarted, 0);
  stats->AddDownloadSize(5, kFromPeer, 60000);
  clock_.advance(1500);
  segment.Update(5, SegmentStatisticHandler::kRetried, 0);
  stats->AddDownloadSize(5, kFromOrigin, 5536);
  clock_.advance(500);
  segment.Update(5, SegmentStatisticHandler::kCompleted, 65536);
  // Taken at completion and in microseconds, unlike the content record's milliseconds. Both
  // end_time and epoch_time must hold it, although the record is sent 10 s later.
  const uint64_t end_epoch = static_cast<uint64_t>(clock_.epoch_us.load());
  EXPECT_TRUE(segment.HasOriginBytes(5));
  // Asking about a segment that was never seen gives false.
  EXPECT_FALSE(segment.HasOriginBytes(6));
  clock_.advance(5000);
  stats->AddDownloadSize(5, kFromPeer, 100);  // a late peer piece moves the real end
  clock_.advance(5000);
  // The interval counts ticks, not time, so three ticks with the clock at rest are enough.
  stats->Tick();
  stats->Tick();
  stats->Tick();  // the third tick runs the pass
  auto records = LogRecords(3, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Document(records[0]), json({{"channel", "u1_main_p1"},
                                       {"index", 5},
                                       {"size", 65536},
                                       {"download_peer", 60100},
                                       {"download_origin", 5536},
                                       {"download_cache", 0},
                                       {"count_download", 1},
                                       {"count_complete", 1},
                                       {"count_retry", 1},
                                       {"elapsed_time", 2000},
                                       {"real_elapsed_time", 7000},
                                       {"end_time", end_epoch},
                                       {"epoch_time", end_epoch}}));
}

// A completed segment stays open for late bytes until its timeout. Here 1000 bytes come at once
// and 1000 more after 5 s, and the pass at 10 s reports both.
TEST_F(StatisticTest, RecentSegmentWaitsForALaterPassWithItsLateBytes) {
  MakeLive();
  config_.statistic_aggregator.segment.report_interval = 1;
  auto stats = Make();
  stats->segment().Update(1, SegmentStatisticHandler::kCompleted, 2000);
  stats->AddDownloadSize(1, kFromPeer, 1000);  // still after completion
  clock_.advance(5000);
  stats->Tick();  // completed 5 s ago, timeout 10 s: left for later
  EXPECT_EQ(stats->segment().record_count(), 1u);
  stats->AddDownloadSize(1, kFromPeer, 1000);
  clock_.advance(5000);
  stats->Tick();
  auto records = LogRecords(3, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Document(records[0])["download_peer"], 2000);
  // The time of the last bytes counts, not the 10 s at which the pass ran.
  EXPECT_EQ(Document(records[0])["real_elapsed_time"], 5000);
}

// A download that never completes must not hold its record for ever: two passes keep it, the third
// drops it without reporting it.
TEST_F(StatisticTest, IncompleteSegmentIsDroppedOnTheThirdPass) {
  MakeLive();
  config_.statistic_aggregator.segment.report_interval = 0;  // a pass at every tick
  auto stats = Make();
  stats->segment().Update(8, SegmentStatisticHandler::kDownloadStarted, 0);
  stats->AddDownloadSize(8, kFromPeer, 10);
  stats->Tick();
  stats->Tick();
  EXPECT_EQ(stats->segment().record_count(), 1u);
  stats->Tick();
  EXPECT_EQ(stats->segment().record_count(), 0u);
  stats.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(LogRecords(3).empty());
  // A final pass with no completed segment sends no summary either, rather than one with a count
  // of 0.
  EXPECT_TRUE(LogRecords(4).empty());
}

// The final pass ignores both the retention flag and the timeout: segment 3, completed 1 s ago, is
// reported, while 4 is incomplete and goes without a record. The summary therefore counts 1.
TEST_F(StatisticTest, FinalPassReportsWhatIsCompletedAndClearsRetention) {
  MakeLive();
  config_.statistic_aggregator.segment.retention_flag = true;  // holds every pass back
  auto stats = Make();
  stats->segment().Update(3, SegmentStatisticHandler::kCompleted, 100);
  stats->segment().Update(4, SegmentStatisticHandler::kDownloadStarted, 0);
  for (int i = 0; i < 6; ++i) stats->Tick();
  EXPECT_EQ(stats->segment().record_count(), 2u);
  clock_.advance(1000);  // well within the 10 s timeout
  stats.reset();
  EXPECT_FALSE(config_.statistic_aggregator.segment.retention_flag);
  auto records = LogRecords(3, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Document(records[0])["index"], 3);
  auto summaries = LogRecords(4, 1);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(Document(summaries[0])["count"], 1);
}

// Tick 0 sends, and then every sixth tick after it. Flag 1 keeps only the last update, so b is
// lost to c. Flag 2 appends the elements of each update in order, giving b, c, d. In both cases a
// is gone after its send.
TEST_F(StatisticTest, PeerStatisticToTheTrackerEveryIntervalTicks) {
  struct Case {
    const char* name;
    uint8_t report_flag;
    json expected_second;  // the record sent at tick 7
  };
  const std::vector<Case> cases = {
      {"flag 1: the latest document", 1, json::array({{{"id", "c"}}})},
      {"flag 2: every document since the last send", 2,
       json::array({{{"id", "b"}}, {{"id", "c"}}, {{"id", "d"}}})},
  };
  for (const Case& c : cases) {
    ChannelConfig config;
    config.channel_id = "u1_main_p1";
    SetLiveDefaultConfig(config, "");  // peer report_interval 6
    config.statistic_aggregator.peer.report_flag = c.report_flag;
    FakeClock clock;
    // The tracker endpoint is shared by the two cases, so indexes into its messages start here.
    const size_t before = tracker_.Count();
    {
      StatisticAggregator stats(&config.statistic_aggregator, &config, clock.get());
      auto& peer = stats.peer();
      // The braces matter: the inner pair makes an object {"id": "a"}, and the outer list makes it
      // the single element of an array.
      peer.Update(json::array({{{"id", "a"}}}));
      stats.Tick();  // tick 0 sends
      ASSERT_TRUE(tracker_.WaitFor(before + 1, 5s)) << c.name;  // the router keeps no order
      peer.Update(json::array({{{"id", "b"}}}));
      if (c.report_flag == 1) {
        peer.Update(json::array({{{"id", "c"}}}));
      } else {
        peer.Update(json::array({{{"id", "c"}}, {{"id", "d"}}}));
      }
      for (int i = 1; i <= 6; ++i) stats.Tick();  // tick 6 sends
      peer.Update(json::array({{{"id", "z"}}}));  // goes without a report at the end
    }
    ASSERT_TRUE(tracker_.WaitFor(before + 2, 5s)) << c.name;
    std::this_thread::sleep_for(50ms);
    auto all = tracker_.Received();
    ASSERT_EQ(all.size(), before + 2) << c.name;
    for (size_t i = before; i < all.size(); ++i) {
      EXPECT_EQ(all[i].id, 4) << c.name;
      // Peer records name the channel as sender, whereas the content record leaves the sender
      // empty and carries the channel in its document.
      EXPECT_EQ(all[i].from, "u1_main_p1") << c.name;
      ASSERT_EQ(all[i].args.size(), 2u) << c.name;
      EXPECT_EQ(std::get<uint8_t>(all[i].args[1]), kServiceFennLive) << c.name;
    }
    EXPECT_EQ(Document(all[before]), json::array({{{"id", "a"}}})) << c.name;
    EXPECT_EQ(Document(all[before + 1]), c.expected_second) << c.name;
  }
}

// Each collector has its own flag and drops updates while it is off. With the content flag off,
// even the record at a live channel's end stays away.
TEST_F(StatisticTest, NothingIsCollectedWithTheFlagsOff) {
  MakeLive();
  auto& st = config_.statistic_aggregator;
  st.content.aggregate_flag = false;
  st.segment.aggregate_flag = false;
  st.peer.aggregate_flag = false;
  st.segment.report_interval = 0;
  auto stats = Make();
  stats->AddDownloadSize(1, kFromOrigin, 100);
  stats->segment().Update(1, SegmentStatisticHandler::kCompleted, 100);
  stats->peer().Update(json::array({1}));
  EXPECT_EQ(stats->segment().record_count(), 0u);
  EXPECT_FALSE(stats->segment().HasOriginBytes(1));
  // Past the timeout, and with interval 0 a pass runs at the next tick, so a kept segment would be
  // reported.
  clock_.advance(20000);
  stats->Tick();
  stats.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_server_.Count(), 0u);
  EXPECT_EQ(tracker_.Count(), 0u);
}

TEST_F(StatisticTest, ThreadTicksAtTheIntervalAndStopsAtOnce) {
  MakeLive();
  config_.statistic_aggregator.monitoring_interval = 20;
  // No clock is passed, so the aggregator runs on its default one, as the thread really waits
  // here.
  auto stats = std::make_unique<StatisticAggregator>(&config_.statistic_aggregator, &config_);
  // Set before Initialize starts the thread, and seen by it through the config pointer.
  config_.statistic_aggregator.peer.report_interval = 1;
  stats->Initialize(wex::SteadyNowNs());
  stats->Initialize(wex::SteadyNowNs());  // once
  ASSERT_TRUE(tracker_.WaitFor(3, 10s)) << "a peer record at every tick";

  // Ten minutes. The thread takes the new value for its next wait, and the 50 ms pause covers the
  // 20 ms wait it may still be in.
  config_.statistic_aggregator.monitoring_interval = 600000;
  std::this_thread::sleep_for(50ms);  // the thread is now in its long wait
  const auto start = std::chrono::steady_clock::now();
  stats->Release();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "Release does not wait out the interval";
  // A repeated Release, and destruction after it, must return as well.
  stats->Release();
  stats.reset();
}

// Timeout 0 and a 1 ms tick make passes run in the middle of the updates. Bytes that come after a
// pass has taken their segment must not make it count twice.
TEST_F(StatisticTest, HandlersTakeUpdatesFromManyThreads) {
  MakeLive();
  config_.statistic_aggregator.monitoring_interval = 1;
  config_.statistic_aggregator.segment.report_interval = 1;
  config_.statistic_aggregator.segment.timeout = 0;
  auto stats = std::make_unique<StatisticAggregator>(&config_.statistic_aggregator, &config_);
  stats->Initialize(wex::SteadyNowNs());
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 300; ++i) {
        // Distinct for each thread and step, e.g. 2007 for t = 2 and i = 7, so there are 3 * 300 =
        // 900 segments.
        const uint32_t index = t * 1000 + i;
        // Completed first: a pass can never drop the record before its completion.
        stats->segment().Update(index, SegmentStatisticHandler::kCompleted, 100);
        stats->AddDownloadSize(index, i % 3, 100);
        (void)stats->segment().HasOriginBytes(index);
        stats->peer().Update(json::array({i}));
      }
    });
  }
  // The threads use stats by reference, so they must end before it is destroyed.
  for (auto& t : threads) t.join();
  stats.reset();
  // Every completed segment is counted in exactly one summary.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        uint64_t count = 0;
        for (const Message& m : log_server_.Received()) {
          if (m.id == 4) count += Document(m)["count"].get<uint64_t>();
        }
        // Equality also catches double counting: a sum above 900 never comes back down, and the
        // wait times out.
        return count == 900;
      },
      10s));
}

}  // namespace
}  // namespace vesk
