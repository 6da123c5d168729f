/*
 * Feeds a channel monitor hand-made notices and compares the JSON documents and the event queue it
 * gives back. State flows from the Add and Set calls into two stores: the documents that Status
 * returns, and the timed events that RecentEvents and event_count report. Collection has to be
 * switched on before a notice counts, except for the peer documents and the pool size, which are
 * kept either way. Time comes from a steady clock the tests move by hand, so ages of 60 and 120
 * seconds need no waiting. The last tests run writers against a reader with real threads, and send
 * a seek record to a log endpoint.
 */
#include "channel/channel_monitor.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recording_endpoint.h"
#include "server/log_record.h"

namespace vesk {
namespace {

using nlohmann::json;

// One clock unit is 100 ns, so a second holds ten million of them.
constexpr int64_t kSecond = 10'000'000;            // clock units per second
// The product is 1.7e16 units, well inside the range of int64_t.
constexpr int64_t kBase = 1'700'000'000 * kSecond;  // an arbitrary wall-clock start

// Steady time that the test moves; a monitor made at its start begins at kBase.
struct FakeClock {
  // Declared before start_ns on purpose: members are initialised in declaration order, and
  // start_ns reads this clock.
  wex::ManualSteadyClock steady;
  const int64_t start_ns = steady.now();
  wex::SteadyClock get() const { return steady.clock(); }
  // The argument counts from the clock's start, not from its present position: at_seconds(110)
  // followed by at_seconds(130) moves time on by 20 s.
  void at_seconds(int64_t s) { steady.Set(start_ns + s * 1'000'000'000); }
};

// Collection stays off throughout. The four Add notices must leave no trace, while the two Set
// calls must show up in the status all the same.
TEST(ChannelMonitorTest, OffRecordsNothingButKeepsPeerDocumentsAndPoolSize) {
  FakeClock clock;
  ChannelMonitor monitor(clock.get(), kBase);
  monitor.SetAllocatedSize(5242880);
  monitor.AddMemoryEvent(1, 100, true);
  monitor.AddDownloadEvent(1, true);
  monitor.AddPieceEvent("peer", 1, 0, true);
  monitor.AddNotFound(2);
  monitor.SetPeerStatus(json::array({{{"id", "p1"}}}), {{"p1", {"127.0.0.1", 7000}}}, {{"p2", 1005}});

  const json expected = {
      {"memory", {{"segments", json::object()}, {"allocated_size", 5242880}}},
      {"peer",
       {{"status", json::array({{{"id", "p1"}}})},
        {"candidate", {{"p1", {"127.0.0.1", 7000}}}},
        {"unchoked", {{"p2", 1005}}}}}};
  EXPECT_EQ(monitor.Status(), expected);
  EXPECT_EQ(monitor.event_count(), 0u);
  EXPECT_EQ(monitor.RecentEvents(), json::array());
}

// Each row: notices given with collection on, then the expected "segments" document.
TEST(ChannelMonitorTest, SegmentEntriesFollowTheNotices) {
  // The notices are a function over the monitor, so each row can replay its own sequence on a new
  // one and no row inherits segments from the row before.
  struct Case {
    const char* name;
    std::function<void(ChannelMonitor&)> notices;
    json segments;
  };
  const std::vector<Case> cases = {
      {"loaded", [](ChannelMonitor& m) { m.AddMemoryEvent(7, 1000, true); }, {{"7", {{"size", 1000}}}}},
      {"evicted", [](ChannelMonitor& m) { m.AddMemoryEvent(7, 1000, true); m.AddMemoryEvent(7, 1000, false); },
       json::object()},
      {"evicted then completed again",
       [](ChannelMonitor& m) {
         m.AddMemoryEvent(7, 1000, true);
         m.AddMemoryEvent(7, 1000, false);
         m.AddMemoryEvent(7, 1200, true);
       },
       {{"7", {{"size", 1200}}}}},
      {"from the origin",
       [](ChannelMonitor& m) { m.AddMemoryEvent(7, 1000, true); m.AddDownloadEvent(7, true); },
       {{"7", {{"size", 1000}, {"from_server", true}}}}},
      {"from peers", [](ChannelMonitor& m) { m.AddMemoryEvent(7, 1000, true); m.AddDownloadEvent(7, false); },
       {{"7", {{"size", 1000}}}}},
      {"origin download of an index not in memory adds no member",
       [](ChannelMonitor& m) { m.AddDownloadEvent(8, true); }, json::object()},
      {"not found, never loaded", [](ChannelMonitor& m) { m.AddNotFound(9); },
       {{"9", {{"timeout", true}, {"size", 0}}}}},
      {"not found after loading keeps other fields",
       [](ChannelMonitor& m) {
         // Size falls from 500 to 0 and timeout appears, but from_server survives: the not-found
         // notice changes an existing entry and does not replace it.
         m.AddMemoryEvent(9, 500, true);
         m.AddDownloadEvent(9, true);
         m.AddNotFound(9);
       },
       {{"9", {{"timeout", true}, {"size", 0}, {"from_server", true}}}}},
      {"loading again keeps the timeout mark",
       [](ChannelMonitor& m) { m.AddNotFound(9); m.AddMemoryEvent(9, 500, true); },
       {{"9", {{"timeout", true}, {"size", 500}}}}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    ChannelMonitor monitor(clock.get(), kBase);
    // Has to come before the notices, because a monitor that is off would drop them and leave
    // every row with an empty object.
    monitor.SetEnabled(true);
    c.notices(monitor);
    EXPECT_EQ(monitor.Status()["memory"]["segments"], c.segments) << c.name;
  }
}

TEST(ChannelMonitorTest, EventsRenderWithTypeAndWholeSeconds) {
  FakeClock clock;
  ChannelMonitor monitor(clock.get(), 16'000'000'000'000'005);  // renders as 1,600,000,000
  monitor.SetEnabled(true);
  monitor.AddMemoryEvent(3, 4096, true);
  monitor.AddPieceEvent("peer-a", 3, 2, false);
  monitor.AddDownloadEvent(3, false);
  monitor.AddNotFound(4);
  // The clock never moves here, so all four events carry the start second: 16,000,000,000,000,005
  // units divided by 10,000,000 is 1,600,000,000, and the remaining 5 units are cut off.
  const int64_t t = 1'600'000'000;
  const json expected = json::array({
      {{"index", 3}, {"size", 4096}, {"loaded", true}, {"type", "memory"}, {"timestamp", t}},
      {{"peer", "peer-a"}, {"index", 3}, {"piece_index", 2}, {"send", false}, {"type", "piece"}, {"timestamp", t}},
      {{"index", 3}, {"from_server", false}, {"type", "download"}, {"timestamp", t}},
      {{"msg", "Not Found : 4"}, {"type", "warning"}, {"timestamp", t}},
  });
  // JSON arrays compare element by element, so this also fixes the order: events come back in the
  // order the notices were given.
  EXPECT_EQ(monitor.RecentEvents(), expected);
}

// Two limits work together. An append trims only once the oldest event has reached 120 s, and then
// drops everything aged 60 s or more; reading hides events past 60 s without waiting for a trim.
TEST(ChannelMonitorTest, QueueKeepsTheLastMinuteAndTrimsPastTwo) {
  {
    FakeClock clock;
    ChannelMonitor monitor(clock.get(), kBase);
    monitor.SetEnabled(true);
    clock.at_seconds(0);
    monitor.AddDownloadEvent(1, false);
    clock.at_seconds(130);
    monitor.AddDownloadEvent(2, false);
    EXPECT_EQ(monitor.event_count(), 1u) << "the append at 130 s drops the event of 0 s";
  }
  {
    FakeClock clock;
    ChannelMonitor monitor(clock.get(), kBase);
    monitor.SetEnabled(true);
    clock.at_seconds(0);
    monitor.AddDownloadEvent(1, false);
    clock.at_seconds(110);
    monitor.AddDownloadEvent(2, false);
    EXPECT_EQ(monitor.event_count(), 2u) << "nothing is trimmed before the oldest is 120 s old";
    // The event of 0 s is 110 s old: still in the queue, as the count of 2 shows, yet too old to
    // be reported.
    const json events = monitor.RecentEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["index"], 2);
  }
  {
    // A trim keeps everything younger than 60 s, also what lies between 60 and 120 s is
    // dropped; exactly 60 s old counts as expired.
    FakeClock clock;
    ChannelMonitor monitor(clock.get(), kBase);
    monitor.SetEnabled(true);
    for (int64_t s : {0, 50, 70, 80, 95}) {
      clock.at_seconds(s);
      monitor.AddDownloadEvent(static_cast<uint32_t>(s), false);
    }
    // At 130 s the oldest event is 130 s old, which sets off the trim. The ages are 130, 80, 60,
    // 50 and 35 s, so 0, 50 and 70 go while 80 and 95 stay beside the new event.
    clock.at_seconds(130);
    monitor.AddDownloadEvent(130, false);
    const json events = monitor.RecentEvents();
    std::vector<uint32_t> indexes;
    for (const json& e : events) indexes.push_back(e["index"].get<uint32_t>());
    EXPECT_EQ(indexes, (std::vector<uint32_t>{80, 95, 130}));
    // Reading alone would hide old events too; the count proves that they really left the queue.
    EXPECT_EQ(monitor.event_count(), 3u);
  }
}

// The system clock is read once, at construction: event times move on with the steady
// clock from there, so a system clock set back later cannot unsort the queue.
TEST(ChannelMonitorTest, EventTimesMoveOnWithTheSteadyClockFromTheSystemTimeAtStart) {
  FakeClock clock;
  ChannelMonitor monitor(clock.get(), kBase);
  monitor.SetEnabled(true);
  clock.at_seconds(100);
  monitor.AddDownloadEvent(1, false);
  // The first event is 40 s old by now, inside the minute, so both are still reported.
  clock.at_seconds(140);
  monitor.AddDownloadEvent(2, false);
  json events = monitor.RecentEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["timestamp"], kBase / kSecond + 100);
  EXPECT_EQ(events[1]["timestamp"], kBase / kSecond + 140);

  // Without a start argument the monitor reads the system clock itself. The readings just before
  // and after its construction bracket the value it took.
  const int64_t before = SystemTimeUnits();
  ChannelMonitor started_now(clock.get());
  const int64_t after = SystemTimeUnits();
  started_now.SetEnabled(true);
  // The monitor was made with the steady clock at 140 s, so this event lies 10 s after its start,
  // whatever the system clock does meanwhile.
  clock.at_seconds(150);
  started_now.AddDownloadEvent(3, false);
  events = started_now.RecentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GE(events[0]["timestamp"].get<int64_t>(), before / kSecond + 10);
  EXPECT_LE(events[0]["timestamp"].get<int64_t>(), after / kSecond + 10);
}

TEST(ChannelMonitorTest, SwitchingOffEmptiesDocumentsButKeepsEvents) {
  FakeClock clock;
  ChannelMonitor monitor(clock.get(), kBase);
  monitor.SetAllocatedSize(1024);
  monitor.SetEnabled(true);
  monitor.AddMemoryEvent(1, 10, true);
  monitor.SetPeerStatus(json::array({{{"id", "p"}}}), {{"p", {"127.0.0.1", 1}}}, {{"q", 1}});
  monitor.SetEnabled(false);
  // Switching on again must not bring the old documents back; only the pool size and the events
  // outlast the off state.
  monitor.SetEnabled(true);
  const json status = monitor.Status();
  EXPECT_EQ(status["memory"]["segments"], json::object());
  EXPECT_EQ(status["memory"]["allocated_size"], 1024);
  // The peer status was set as an array, but after the reset it is an empty object, like the other
  // two peer members.
  EXPECT_EQ(status["peer"]["status"], json::object());
  EXPECT_EQ(status["peer"]["candidate"], json::object());
  EXPECT_EQ(status["peer"]["unchoked"], json::object());
  EXPECT_EQ(monitor.RecentEvents().size(), 1u);
}

TEST(ChannelMonitorTest, WritersAndReadersRunTogether) {
  ChannelMonitor monitor;
  monitor.SetEnabled(true);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t i = 0; i < 500; ++i) {
        // The factor 1000 exceeds the 500 rounds, so no two writers share a segment index here.
        monitor.AddMemoryEvent(w * 1000 + i, i, true);
        monitor.AddPieceEvent("p", i, w, true);
        if (i % 7 == 0) monitor.AddNotFound(i);
        // Each writer switches off at 0, 100, 200 and so on, and on at 50, 150, up to 450. Its
        // last switch is therefore on, so whichever writer switches last leaves collection running
        // and still adds events of its own, which the final count relies on.
        if (i % 50 == 0) monitor.SetEnabled(i % 100 != 0);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      (void)monitor.Status().dump();
      (void)monitor.RecentEvents().dump();
    }
  });
  // Joins the writers only. The last thread is the reader, which loops until stop is set, so
  // joining it here would never return.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  EXPECT_GT(monitor.event_count(), 0u);
}

TEST(ChannelMonitorTest, SeekRecordGoesToTheLogServiceAsMessagePack) {
  const Message record = MakeSeekRecord("u1_main_p1", 42);
  EXPECT_EQ(record.id, 10);
  EXPECT_EQ(record.to, "Log Server");
  EXPECT_EQ(record.from, "");
  ASSERT_EQ(record.args.size(), 1u);
  auto document = DecodeLogDocument(record);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(*document, json({{"channel", "u1_main_p1"}, {"desc", "seek 42"}}));

  // Has to stand under the log service's name before ReportSeek sends, so that the record finds a
  // receiver.
  test::RecordingEndpoint log_server("Log Server");
  ReportSeek("u1_main_p1", 7);
  // An assertion and not an expectation, since received[0] below would read past the end of an
  // empty list.
  ASSERT_TRUE(log_server.WaitFor(1, std::chrono::seconds(5)));
  const auto received = log_server.Received();
  EXPECT_EQ(received[0].id, 10);
  EXPECT_EQ(DecodeLogDocument(received[0]).value(), json({{"channel", "u1_main_p1"}, {"desc", "seek 7"}}));
}

}  // namespace
}  // namespace vesk
