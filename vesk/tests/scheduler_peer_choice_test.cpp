// The scheduler's peer table: choice by free share (peers lacking the next segment
// first), skip-once, announced-set trimming, and request capacity from response times.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/peer_have_map.h"
#include "scheduler/scheduler.h"

namespace vesk {
namespace {

// Checks a PeerHaveMap by putting peers into a known state and comparing its answers, mostly from
// tables of cases that each get a fresh config and table. Peers enter through Activate and Add,
// load comes from RecordRequest and CompleteRequest, and ChoosePeer, GetPeersWithout and View read
// back the result. The table holds the address of its config, so each test declares the config
// first and it outlives the table. Clock values passed in are nanoseconds, hence the factor here.
// The last test drives the same table through a Scheduler, from RequestPieces to the popped job.
constexpr int64_t kMs = 1'000'000;

// The state of one peer before a choice: requests already outstanding and segments announced.
struct PeerSetup {
  std::string id;
  uint32_t in_flight;
  std::vector<uint32_t> segments;
};

// Brings every peer to the active state, since a peer that has only announced segments is still
// pending and would not be chosen.
void Fill(PeerHaveMap& table, const std::vector<PeerSetup>& peers) {
  for (const PeerSetup& peer : peers) {
    table.Activate(peer.id);
    for (uint32_t segment : peer.segments) table.Add(peer.id, segment);
    // The keys use segment 99, which no case asks about, and a different piece each time, so every
    // request takes one more slot of the peer's capacity.
    for (uint32_t i = 0; i < peer.in_flight; ++i) table.RecordRequest(peer.id, PieceRequestKey(99, i), 0);
  }
}

TEST(PeerChoice, ChoosesByScore) {
  struct Case {
    const char* name;
    // Capacity each peer starts with. Free share is what in_flight leaves of it: with base 4, one
    // request in flight leaves 75 percent and two leave 50.
    uint32_t base;
    std::vector<PeerSetup> peers;
    std::optional<std::string> expected;
  };
  // Segment 7 is asked for in each case, so 8 is the next segment. In "more free share wins", A
  // has 50 percent free and B 75, so B is chosen; a peer with nothing free is no candidate even
  // when it is the only holder.
  const Case cases[] = {
      // A scores 75 + 1000 (holds 8 too), B scores 100: B.
      {"next segment held counts against", 4, {{"A", 1, {7, 8}}, {"B", 0, {7}}}, "B"},
      {"equal scores keep id order", 2, {{"A", 0, {7}}, {"B", 0, {7}}}, "A"},
      {"more free share wins", 4, {{"A", 2, {7}}, {"B", 1, {7}}}, "B"},
      {"only peers holding both", 4, {{"A", 1, {7, 8}}, {"B", 0, {7, 8}}}, "B"},
      {"full peer never chosen", 3, {{"A", 3, {7}}}, std::nullopt},
      {"nobody has it", 2, {{"A", 0, {6, 8}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SchedulerConfig config;
    config.request_capacity_base = c.base;
    PeerHaveMap table(&config);
    Fill(table, c.peers);
    EXPECT_EQ(table.ChoosePeer(7), c.expected) << c.name;
  }
}

// What the origin has proven, as the scheduler asks it.
std::function<bool(const std::string&)> ProvenAmong(const std::vector<std::string>& proven) {
  // The list is captured by value, so the returned function does not depend on the argument's
  // lifetime. An empty list makes every peer unproven.
  return [proven](const std::string& peer) { return std::find(proven.begin(), proven.end(), peer) != proven.end(); };
}

// Pieces of an unproven sender cost a whole comparison with the origin's copy: a proven
// peer with free capacity is asked first, by the same rules among the proven.
TEST(PeerChoice, ProvenPeersFirst) {
  struct Case {
    const char* name;
    std::vector<PeerSetup> peers;
    std::vector<std::string> proven;
    std::optional<std::string> expected;
  };
  // In the third case A has all four slots free and B only one, yet B wins: lacking segment 8
  // outweighs free share. A proven peer that is full or lacks segment 7 does not block an unproven
  // holder here.
  const Case cases[] = {
      {"a proven peer over a freer unproven one", {{"A", 0, {7}}, {"B", 3, {7}}}, {"B"}, "B"},
      {"among the proven, by score", {{"A", 0, {7}}, {"B", 2, {7}}, {"C", 1, {7}}}, {"B", "C"}, "C"},
      {"among the proven, lacking the next segment first", {{"A", 0, {7, 8}}, {"B", 3, {7}}}, {"A", "B"}, "B"},
      {"a full proven peer gives way", {{"A", 0, {7}}, {"B", 4, {7}}}, {"B"}, "A"},
      {"a proven peer without the segment gives way", {{"A", 0, {7}}, {"B", 0, {8}}}, {"B"}, "A"},
      {"nobody proven", {{"A", 1, {7}}, {"B", 0, {7}}}, {}, "B"},
  };
  for (const Case& c : cases) {
    SchedulerConfig config;
    config.request_capacity_base = 4;
    PeerHaveMap table(&config);
    Fill(table, c.peers);
    const auto proven = ProvenAmong(c.proven);
    // No time is passed, so there is no waiting: with B proven but full, A is answered at once,
    // while the timed call in the next test first answers nobody.
    EXPECT_EQ(table.ChoosePeer(7, proven), c.expected) << c.name;
  }
}

// While a proven peer may still serve a segment, its unproven holders wait out the
// patience from the first choice that found no proven peer to ask; then they are asked.
TEST(PeerChoice, UnprovenHoldersWaitForAProvenPeer) {
  // Steps of a case run in order on one table, because the start of the wait is remembered from
  // one choice to the next.
  struct Step {
    int64_t at_ms;
    const char* announces;  // a peer that announces segment 7 just before this choice
    std::optional<std::string> expected;
  };
  struct Case {
    const char* name;
    std::vector<PeerSetup> peers;
    std::vector<std::string> proven;
    std::vector<Step> steps;
  };
  const int64_t patience = PeerHaveMap::kProvenPatienceMs;
  // The wait starts at the first choice, at 0. One millisecond before the patience ends the answer
  // is still nobody, at exactly the patience it is A, and a later choice does not start a new
  // wait. B counts as worth waiting for even when it has announced only segment 8.
  const Case cases[] = {
      {"a proven peer's announcement ends the wait",
       {{"A", 0, {7}}, {"B", 0, {8}}},
       {"B"},
       {{0, nullptr, std::nullopt}, {patience / 2, "B", "B"}}},
      {"after the patience the unproven holder is asked, and again without a wait",
       {{"A", 0, {7}}, {"B", 0, {8}}},
       {"B"},
       {{0, nullptr, std::nullopt}, {patience - 1, nullptr, std::nullopt}, {patience, nullptr, "A"},
        {patience + 1, nullptr, "A"}}},
      {"a full proven holder is waited for too",
       {{"A", 0, {7}}, {"B", 4, {7}}},
       {"B"},
       {{0, nullptr, std::nullopt}, {patience, nullptr, "A"}}},
      {"nobody proven: no wait", {{"A", 0, {7}}, {"B", 1, {7}}}, {}, {{0, nullptr, "A"}}},
      {"a proven holder with room at once", {{"A", 0, {7}}, {"B", 1, {7}}}, {"B"}, {{0, nullptr, "B"}}},
  };
  for (const Case& c : cases) {
    SchedulerConfig config;
    config.request_capacity_base = 4;
    PeerHaveMap table(&config);
    Fill(table, c.peers);
    const auto proven = ProvenAmong(c.proven);
    for (const Step& step : c.steps) {
      if (step.announces != nullptr) table.Add(step.announces, 7);
      EXPECT_EQ(table.ChoosePeer(7, proven, step.at_ms * kMs), step.expected) << c.name << " at " << step.at_ms;
    }
  }
}

// Three requests against a capacity of 3 leave zero, and an unknown peer also reads as zero
// instead of being an error.
TEST(PeerChoice, FullPeerHasNoFreeCapacity) {
  SchedulerConfig config;
  config.request_capacity_base = 3;
  PeerHaveMap table(&config);
  Fill(table, {{"A", 3, {7}}});
  EXPECT_EQ(table.GetFreeCapacity("A"), 0u);
  EXPECT_EQ(table.GetFreeCapacity("unknown"), 0u);
}

// A is the only holder, so the skipped choice finds nobody. That choice uses up the skip even
// though it returned no peer, and the next one picks A.
TEST(PeerChoice, SkipOncePassesThePeerOverOnce) {
  SchedulerConfig config;
  PeerHaveMap table(&config);
  Fill(table, {{"A", 0, {7}}});
  table.SkipOnce("A");
  EXPECT_EQ(table.ChoosePeer(7), std::nullopt);
  EXPECT_EQ(table.ChoosePeer(7), "A");
}

// Announcements made before activation are stored, but the peer cannot be chosen yet.
TEST(PeerChoice, PendingPeersAreNotChosenUntilActive) {
  SchedulerConfig config;
  PeerHaveMap table(&config);
  // Twelve announcements are two more than the ten kept, so activation drops 1 and 2 while 7
  // survives for the final choice.
  for (uint32_t segment = 1; segment <= 12; ++segment) table.Add("A", segment);
  EXPECT_EQ(table.ChoosePeer(7), std::nullopt);
  EXPECT_TRUE(table.GetPeersWithout(7).empty());
  table.Activate("A");  // keeps what it announced, trimmed to the newest ten
  auto view = table.View("A");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->active);
  EXPECT_EQ(view->announced, (std::vector<uint32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(table.ChoosePeer(7), "A");
}

TEST(PeerChoice, PeersWithoutASegmentByRequestCountThenId) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> counts;  // set after the base count 2
    std::vector<std::string> expected;
  };
  // Peers whose count is not set keep 2. With a at 1, c and d tie at 2 and come first in id order,
  // then a. Peer b holds segment 5 and is left out whatever its count.
  const Case cases[] = {
      {"equal counts in id order", {}, {"a", "c", "d"}},
      {"largest count first", {{"d", 8}, {"c", 4}}, {"d", "c", "a"}},
      {"smaller than the base goes last", {{"a", 1}}, {"c", "d", "a"}},
      {"ties keep id order", {{"c", 5}, {"a", 5}}, {"a", "c", "d"}},
      {"the holder's count changes nothing", {{"b", 16}}, {"a", "c", "d"}},
      {"an unknown peer is not added", {{"x", 16}}, {"a", "c", "d"}},
  };
  for (const Case& c : cases) {
    SchedulerConfig config;
    PeerHaveMap table(&config);
    // Peers are added out of id order, so the expected order cannot come from insertion.
    Fill(table, {{"d", 0, {}}, {"b", 0, {5}}, {"a", 0, {}}, {"c", 0, {}}});
    for (const auto& [peer, count] : c.counts) table.SetRequestCount(peer, count);
    EXPECT_EQ(table.GetPeersWithout(5), c.expected) << c.name;
  }
}

TEST(PeerChoice, RequestCountOfAPendingPeerIsKeptWhenItBecomesActive) {
  SchedulerConfig config;
  PeerHaveMap table(&config);
  // Announcing a segment gives the table a pending record for a before its count is set.
  // Activation must then leave the 7 alone, whereas b, with no earlier count, starts from the
  // configured base.
  table.Add("a", 1);
  table.SetRequestCount("a", 7);
  table.Activate("a");
  ASSERT_TRUE(table.View("a"));
  EXPECT_EQ(table.View("a")->request_count, 7u);
  table.Activate("b");
  EXPECT_EQ(table.View("b")->request_count, config.request_capacity_base.load());
}

TEST(RequestCapacity, MovesAfterEachIntervalOfResponses) {
  struct Case {
    const char* name;
    uint32_t start;
    int fast;  // of ten responses
    uint32_t expected;
  };
  // Ten fast answers of ten double the capacity, nine leave it, eight or fewer halve it, within 1
  // to 16: 16 stays 16 when it would double, and 1 stays 1 when it would halve.
  const Case cases[] = {
      {"ten fast double", 2, 10, 4}, {"nine fast keep", 2, 9, 2}, {"eight fast halve", 4, 8, 2},
      {"capped at max", 16, 10, 16}, {"floored at min", 1, 0, 1},
  };
  for (const Case& c : cases) {
    SchedulerConfig config;
    config.request_capacity_base = c.start;
    PeerHaveMap table(&config);
    table.Activate("A");
    for (int i = 0; i < 10; ++i) {
      // Each request is recorded at time 0 and completed under the same key, so the completion
      // time is the response time.
      const JobKey key = PieceRequestKey(1, static_cast<uint32_t>(i));
      table.RecordRequest("A", key, 0);
      // Fast is strictly below the 300 ms time-out.
      table.CompleteRequest("A", key, (i < c.fast ? 299 : 300) * kMs);
    }
    EXPECT_EQ(table.View("A")->capacity, c.expected) << c.name;
    EXPECT_EQ(table.View("A")->in_flight, 0u) << c.name;
  }
}

// Nothing was recorded, so no response time can be measured. Ten such answers count as slow and
// halve the default capacity of 2 to 1.
TEST(RequestCapacity, ResponseNotInFlightCountsSlow) {
  SchedulerConfig config;
  PeerHaveMap table(&config);
  table.Activate("A");
  for (int i = 0; i < 10; ++i) table.CompleteRequest("A", PieceRequestKey(1, 0), 0);
  EXPECT_EQ(table.View("A")->capacity, 1u);
}

TEST(RequestPieces, SkipsPiecesAlreadyInFlightAndTrimsToFreeCapacity) {
  SchedulerConfig config;
  int64_t now = 0;
  SchedulerEnvironment environment;
  environment.steady_ns = [&] { return now; };
  Scheduler scheduler("chan", &config, environment);
  scheduler.peer_table().Activate("A");
  scheduler.AddSREQ(5, 6);
  auto request = scheduler.segment_requests()->Find(5);
  ASSERT_TRUE(request);
  // Piece 1 takes one of the two default slots. Of the six ready pieces, it is dropped as already
  // in flight and the rest are cut to the one free slot, leaving piece 0.
  scheduler.peer_table().RecordRequest("A", PieceRequestKey(5, 1), now);  // 1 of 2 in flight
  ASSERT_TRUE(scheduler.RequestPieces(5, "A", request->GetReadyRequests(now)));
  auto job = scheduler.Pop(now);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->kind(), 8);
  auto& mpreq = static_cast<JobMPREQ&>(*job);
  ASSERT_EQ(mpreq.requests->size(), 1u);  // free capacity 1: piece 0 only
  EXPECT_EQ(mpreq.requests->front()->piece, 0u);
  EXPECT_EQ(scheduler.peer_table().GetFreeCapacity("A"), 0u);
  // Everything the peer could be asked for is already with it.
  auto only_one = std::make_shared<PieceRequestList>();
  // Piece 1 is still listed as ready because the in-flight record was made in the peer table, not
  // on the piece request itself.
  only_one->push_back(request->GetReadyRequests(now)->at(1));
  EXPECT_EQ(only_one->front()->piece, 1u);
  EXPECT_FALSE(scheduler.RequestPieces(5, "A", only_one));
}

}  // namespace
}  // namespace vesk
