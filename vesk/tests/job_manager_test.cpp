// The job store: key order across and within kinds, readiness from an injected clock,
// and keys that stay unique where a counter modulo 100 or segment x 10^9 would clash.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "scheduler/job_manager.h"

namespace vesk {
namespace {

constexpr int64_t kMs = 1'000'000;

struct FakeClock {
  int64_t now = 1'000 * kMs;
  SteadyClock Get() {
    return [this] { return now; };
  }
};

std::vector<uint16_t> PopKinds(JobManager& store, int64_t now) {
  std::vector<uint16_t> kinds;
  while (auto job = store.Pop(now)) {
    kinds.push_back(job->kind());
    if (job->kind() == 14) break;
    store.Complete(*job);
  }
  return kinds;
}

TEST(JobManager, PopsByKindThenCreationOrder) {
  SchedulerConfig config;
  config.enable_end_game_protocol = true;  // so the standing holder pops last
  FakeClock clock;
  JobManager store(&config, clock.Get());
  store.AddPRES("p", 1, 0, 1, Bytes{1});
  store.AddHAVE("p", 9, 0);
  store.AddHSRES("p", 0, Bytes{1}, 1, 0);
  store.AddPHAVE("p", 3, 0, 2);
  store.AddHSREF("p", 1);
  auto first = std::make_shared<JobHSREQ>("first", 1, nullptr, 0);
  auto second = std::make_shared<JobHSREQ>("second", 1, nullptr, 0);
  store.Add(second->key() < first->key() ? first : second);  // insert out of order
  store.Add(second->key() < first->key() ? second : first);
  auto a = store.Pop(clock.now);
  ASSERT_TRUE(a);
  EXPECT_EQ(static_cast<JobHSREQ&>(*a).peer_id(), "first");
  store.Complete(*a);
  EXPECT_EQ(PopKinds(store, clock.now), (std::vector<uint16_t>{0, 1, 2, 3, 4, 6, 14}));
}

TEST(JobManager, EmptyStorePopsNothingUnlessEndGame) {
  SchedulerConfig config;
  JobManager store(&config);
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_FALSE(store.Pop());
  config.enable_end_game_protocol = true;
  auto holder = store.Pop();
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->kind(), 14);
}

TEST(JobManager, HaveWaitsForItsDelay) {
  SchedulerConfig config;
  FakeClock clock;
  JobManager store(&config, clock.Get());
  store.AddHAVE("late", 1, 100);
  store.AddHAVE("now", 2, 0);
  struct Case { int64_t after_ms; const char* expected; };
  // The delayed one (segment 1, earlier key) is skipped until exactly 100 ms have passed.
  const Case cases[] = {{0, "now"}, {99, nullptr}, {100, "late"}};
  const int64_t start = clock.now;
  for (const Case& c : cases) {
    auto job = store.Pop(start + c.after_ms * kMs);
    if (!c.expected) {
      EXPECT_FALSE(job) << c.after_ms;
      continue;
    }
    ASSERT_TRUE(job) << c.after_ms;
    EXPECT_EQ(static_cast<JobHAVE&>(*job).peer_id(), c.expected);
    store.Complete(*job);
  }
}

TEST(JobManager, KeysNeverCollide) {
  // 250 HAVEs for one segment (a counter mod 100 would drop two of every 100), PRES for
  // one piece, and segments past 10^9 that a decimal key would push into other kinds.
  SchedulerConfig config;
  JobManager store(&config);
  const uint32_t segments[] = {7, 1'000'000'000u, 2'000'000'000u, 4'294'967'295u};
  size_t expected = 1;
  for (uint32_t segment : segments) {
    for (int i = 0; i < 250; ++i) store.AddHAVE("p", segment, 0);
    for (int i = 0; i < 120; ++i) store.AddPRES("p", segment, 0, 0, {});
    store.Add(std::make_shared<JobMPREQ>("p", segment, nullptr));
    expected += 250 + 120 + 1;
  }
  EXPECT_EQ(store.Size(), expected);
  // Order holds: all HAVEs by segment, then all PRES, then MPREQs, then the holder.
  std::vector<std::pair<uint16_t, uint32_t>> order;
  while (auto job = store.Pop()) {
    if (job->kind() == 14) break;
    order.emplace_back(job->kind(), job->key().segment);
    store.Complete(*job);
  }
  ASSERT_EQ(order.size(), expected - 1);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.front(), (std::pair<uint16_t, uint32_t>{4, 7}));
  EXPECT_EQ(order.back(), (std::pair<uint16_t, uint32_t>{8, 4'294'967'295u}));
}

TEST(JobManager, SameKeyKeepsTheStoredJob) {
  SchedulerConfig config;
  JobManager store(&config);
  auto first = std::make_shared<JobHSREF>("a", 1);
  store.Add(first);
  store.Add(first);  // a job under a taken key is dropped
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_EQ(store.Find(first->key()), first);
}

TEST(SegmentRequest, ReadyRequestsListNewPiecesFirstThenReissuesDescending) {
  FakeClock clock;
  JobSREQ request(5, 4, 300, 10);
  auto all = request.GetReadyRequests(clock.now);
  ASSERT_EQ(all->size(), 4u);
  (*all)[1]->MarkIssued(clock.now);
  (*all)[3]->MarkIssued(clock.now);
  struct Case { int64_t after_ms; std::vector<uint32_t> pieces; };
  const Case cases[] = {{300, {0, 2}}, {301, {0, 2, 3, 1}}};
  for (const Case& c : cases) {
    std::vector<uint32_t> pieces;
    const auto ready = request.GetReadyRequests(clock.now + c.after_ms * kMs);
    for (const auto& piece : *ready) pieces.push_back(piece->piece);
    EXPECT_EQ(pieces, c.pieces) << c.after_ms;
  }
}

// What the loop may sleep until: the earliest moment after `now` at which a job in the
// store, or a piece request in the holder, turns ready; never one that is ready already.
TEST(JobManager, NextReadyAfterNamesTheEarliestJobToTurnReady) {
  SchedulerConfig config;
  FakeClock clock;
  const int64_t t0 = clock.now;
  JobManager store(&config, clock.Get());
  EXPECT_EQ(store.NextReadyAfter(t0), kNeverReady) << "the empty holder alone";
  store.AddHAVE("p", 1, 100);  // ready at t0 + 100 ms
  store.AddSREQ(2, 2, 300, 10);
  std::shared_ptr<JobSREQ> request = store.segment_requests()->Find(2);
  ASSERT_TRUE(request);
  request->GetReadyRequests(t0)->front()->MarkIssued(t0 + 50 * kMs);  // piece 0; piece 1 waits, ready now
  const int64_t piece_0_late = t0 + 350 * kMs + 1;  // strictly more than its time-out
  struct Case { int64_t after_ms; int64_t expected; };
  const Case cases[] = {
      {0, t0 + 100 * kMs}, {99, t0 + 100 * kMs}, {100, piece_0_late}, {350, piece_0_late}, {351, kNeverReady}};
  for (const Case& c : cases) EXPECT_EQ(store.NextReadyAfter(t0 + c.after_ms * kMs), c.expected) << c.after_ms;
  // A job that is done no longer counts, even before the store erases it.
  auto have = store.Pop(t0 + 100 * kMs);
  ASSERT_TRUE(have && have->kind() == 4);
  store.Complete(*have);
  EXPECT_EQ(store.NextReadyAfter(t0), piece_0_late);
}

TEST(SegmentRequest, TimedIssuesStopAtTheLimit) {
  JobPREQ piece(1, 0, 300, 2);
  piece.MarkIssued(10);
  piece.MarkIssued(20);
  piece.MarkIssued(30);
  EXPECT_EQ(piece.attempts(), 3u);
  EXPECT_EQ(piece.timed_issues(), 2u);
  EXPECT_EQ(piece.last_timed_issue_ns(), 20);
  // Overdue from then on: ready at every pass once the last timed issue is old enough.
  EXPECT_TRUE(piece.IsReady(20 + 301 * kMs));
}

TEST(SegmentRequest, CompletePieceEndsTheRequestWhenNoneIsLeft) {
  JobSREQ request(5, 2, 300, 10);
  request.CompletePiece(9);  // not there: nothing changes
  EXPECT_EQ(request.PendingCount(), 2u);
  EXPECT_EQ(request.state(), JobState::Waiting);
  request.CompletePiece(0);
  request.CompletePiece(1);
  EXPECT_EQ(request.state(), JobState::Done);
  EXPECT_FALSE(request.IsReady(0));
}

TEST(SegmentRequest, HolderDropsRequestsBelowAnIndex) {
  JobSREQS holder;
  for (uint32_t segment : {8u, 9u, 10u, 12u}) holder.Put(std::make_shared<JobSREQ>(segment, 1, 300, 10));
  holder.RemoveBefore(10);
  EXPECT_EQ(holder.Segments(), (std::vector<uint32_t>{10, 12}));
}

}  // namespace
}  // namespace vesk
