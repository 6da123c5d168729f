// The scheduler's own decisions: HAVE fan-out with its delay, segment requests against
// completed segments, start-index moves, and the loop's start, stop and waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recording_endpoint.h"
#include "scheduler/scheduler.h"
#include "wex/steady_clock.h"

namespace vesk {
namespace {

std::shared_ptr<SegmentContext> Completed(uint32_t index) {
  return std::make_shared<SegmentContext>(index, 0, 0, false, 0, SegmentSource::Local, 1, "", "", "");
}

using namespace std::chrono_literals;
constexpr int64_t kMs = 1'000'000;

SchedulerEnvironment FixedEnvironment(int64_t* now) {
  SchedulerEnvironment environment;
  environment.steady_ns = [now] { return now ? *now : int64_t{0}; };
  environment.server_now_us = [] { return int64_t{0}; };
  environment.library_version = [] { return uint16_t{0x1000}; };
  environment.client_id = [] { return std::string("me"); };
  return environment;
}

TEST(SchedulerFanOut, FirstPeersAtOnceTheRestAfterTheDelay) {
  SchedulerConfig config;  // immediate 2, delay 100 ms
  int64_t now = 1000 * kMs;
  Scheduler scheduler("fan", &config, FixedEnvironment(&now));
  for (const char* peer : {"d", "a", "c", "b", "e"}) scheduler.peer_table().Activate(peer);
  scheduler.peer_table().Add("e", 9);  // already has it: not told
  scheduler.OnSegmentCompleted(Completed(9));
  struct Row { std::string peer; uint32_t delay; };
  std::vector<Row> rows;
  while (auto job = scheduler.Pop(now + 1000 * kMs)) {
    if (job->kind() != 4) break;
    auto& have = static_cast<JobHAVE&>(*job);
    rows.push_back({have.peer_id(), have.delay_ms});
    scheduler.Complete(*job);
  }
  ASSERT_EQ(rows.size(), 4u);
  // Keys order by segment, then creation: the fan-out's own order.
  const Row expected[] = {{"a", 0}, {"b", 0}, {"c", 100}, {"d", 100}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].peer, expected[i].peer) << i;
    EXPECT_EQ(rows[i].delay, expected[i].delay) << i;
  }
}

TEST(SchedulerFanOut, DelayedAnnouncementsWaitOnTheClock) {
  SchedulerConfig config;
  config.have_transfer_immediate_count = 1;
  int64_t now = 1000 * kMs;
  Scheduler scheduler("fan2", &config, FixedEnvironment(&now));
  for (const char* peer : {"a", "b"}) scheduler.peer_table().Activate(peer);
  scheduler.OnSegmentCompleted(Completed(1));
  struct Case { int64_t after_ms; const char* peer; };
  const Case cases[] = {{0, "a"}, {99, nullptr}, {100, "b"}};
  for (const Case& c : cases) {
    auto job = scheduler.Pop(now + c.after_ms * kMs);
    if (!c.peer) {
      EXPECT_TRUE(!job || job->kind() != 4) << c.after_ms;
      continue;
    }
    ASSERT_TRUE(job && job->kind() == 4) << c.after_ms;
    EXPECT_EQ(static_cast<JobHAVE&>(*job).peer_id(), c.peer);
    scheduler.Complete(*job);
  }
}

TEST(SchedulerRequests, CompletedSegmentsAreNotRequested) {
  SchedulerConfig config;
  int64_t now = 0;
  Scheduler scheduler("req", &config, FixedEnvironment(&now));
  scheduler.AddSREQ(4, 2);
  scheduler.AddSREQ(5, 2);
  scheduler.OnSegmentCompleted(Completed(4));
  EXPECT_EQ(scheduler.segment_requests()->Segments(), (std::vector<uint32_t>{5}));
  scheduler.AddSREQ(4, 2);
  EXPECT_EQ(scheduler.segment_requests()->Segments(), (std::vector<uint32_t>{5}));
  EXPECT_EQ(scheduler.start_index(), 5u);
  // A late older segment moves the start index back to just after it.
  scheduler.OnSegmentCompleted(Completed(2));
  EXPECT_EQ(scheduler.start_index(), 3u);
  scheduler.AddSREQ(8, 1);
  scheduler.AddSREQ(9, 1);
  scheduler.AddSREQ(10, 1);
  scheduler.AddSREQ(12, 1);
  scheduler.Notify(10);
  EXPECT_EQ(scheduler.segment_requests()->Segments(), (std::vector<uint32_t>{10, 12}));
}

TEST(SchedulerRequests, PieceResponsesCompletePiecesAndGrowCapacity) {
  SchedulerConfig config;
  int64_t now = 0;
  Scheduler scheduler("cap", &config, FixedEnvironment(&now));
  scheduler.peer_table().Activate("p");
  scheduler.peer_table().Add("p", 3);
  scheduler.AddSREQ(3, 40);
  uint32_t answered = 0;
  // Each pass asks for as many pieces as the capacity allows; answers come in 10 ms.
  std::vector<uint32_t> batch_sizes;
  for (int pass = 0; pass < 20 && answered < 40; ++pass) {
    ASSERT_TRUE(scheduler.HandleRequests()) << pass;
    auto job = scheduler.Pop(now);
    ASSERT_TRUE(job && job->kind() == 8);
    auto requests = *static_cast<JobMPREQ&>(*job).requests;
    for (const auto& request : requests) request->MarkIssued(now);
    scheduler.Complete(*job);
    batch_sizes.push_back(static_cast<uint32_t>(requests.size()));
    now += 10 * kMs;
    for (const auto& request : requests) scheduler.OnPieceResponse(3, request->piece, true, "p"), ++answered;
  }
  EXPECT_EQ(answered, 40u);
  EXPECT_EQ(scheduler.segment_requests()->Find(3)->state(), JobState::Done);
  // 2 until ten fast answers, then 4 until ten more, and so on up to the maximum.
  ASSERT_GE(batch_sizes.size(), 7u);
  EXPECT_EQ(std::vector<uint32_t>(batch_sizes.begin(), batch_sizes.begin() + 7),
            (std::vector<uint32_t>{2, 2, 2, 2, 2, 4, 4}));
  EXPECT_EQ(scheduler.peer_table().View("p")->capacity, 16u);
}

TEST(SchedulerRequests, FailedPieceForgetsTheSegmentForThatPeer) {
  SchedulerConfig config;
  int64_t now = 0;
  Scheduler scheduler("fail", &config, FixedEnvironment(&now));
  scheduler.peer_table().Activate("p");
  scheduler.peer_table().Add("p", 3);
  scheduler.OnPieceResponse(3, 0, false, "p");
  EXPECT_FALSE(scheduler.peer_table().HasAnnounced("p", 3));
}

TEST(SchedulerLoop, StartTwiceKeepsTheFirstIndexAndStopIsQuick) {
  SchedulerConfig config;
  auto scheduler = std::make_unique<Scheduler>("loop", &config);
  scheduler->Start(5);
  scheduler->Start(9);
  EXPECT_EQ(scheduler->start_index(), 5u);
  std::this_thread::sleep_for(30ms);  // let the loop reach its idle wait
  const auto before = std::chrono::steady_clock::now();
  scheduler.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // about 10 ms; generous
}

// A job queued while a pass runs (after its Pop, before its wait) must cut the wait short.
// Nothing is timed here (no peer, and the pending bound is an hour), so a lost wake-up
// shows as a message that never comes; the job is queued from inside the pass, through
// the clock that request handling reads.
TEST(SchedulerLoop, JobQueuedDuringAPassIsNotLeftForTheIdleWait) {
  SchedulerConfig config;
  test::RecordingEndpoint endpoint("loop-wake");
  std::atomic<int> clock_calls{0};
  Scheduler* self = nullptr;
  SchedulerEnvironment environment = FixedEnvironment(nullptr);
  environment.pending_wait = std::chrono::hours(1);
  environment.steady_ns = [&] {
    // Call 1 is the first pass's Pop; call 2 is its request handling, which finds no peer
    // for segment 3 and so ends in a wait.
    if (clock_calls.fetch_add(1) == 1) self->AddHSREF("peer", 1);
    return int64_t{0};
  };
  Scheduler scheduler("loop-wake", &config, environment);
  self = &scheduler;
  scheduler.AddSREQ(3, 1);
  scheduler.Start(0);
  EXPECT_TRUE(endpoint.WaitFor(1, 10s)) << "clock read " << clock_calls.load() << " times";
}

TEST(SchedulerLoop, QueuedJobsLeaveWithoutPolling) {
  SchedulerConfig config;
  test::RecordingEndpoint endpoint("loop-channel");
  Scheduler scheduler("loop-channel", &config);
  scheduler.Start(0);
  for (int i = 0; i < 50; ++i) scheduler.AddHSREF("peer", 1);
  EXPECT_TRUE(endpoint.WaitFor(50, 10s));
}

SchedulerEnvironment RealClockEnvironment() {
  SchedulerEnvironment environment = FixedEnvironment(nullptr);
  environment.steady_ns = wex::SteadyNowNs;
  return environment;
}

// With nothing to do the loop sleeps until it is woken: it reads its clock once per pass,
// so an idle second shows as no reads at all (a loop that polls every 10 ms reads it about
// a hundred times).
TEST(SchedulerLoop, AnIdleLoopSleepsUntilWoken) {
  SchedulerConfig config;
  test::RecordingEndpoint endpoint("loop-idle");
  std::atomic<int> clock_reads{0};
  SchedulerEnvironment environment = RealClockEnvironment();
  environment.steady_ns = [&] {
    clock_reads.fetch_add(1);
    return wex::SteadyNowNs();
  };
  Scheduler scheduler("loop-idle", &config, environment);
  scheduler.Start(0);
  scheduler.AddHSREF("marker", 1);
  ASSERT_TRUE(endpoint.WaitFor(1, 10s));
  const int before = clock_reads.load();
  std::this_thread::sleep_for(1s);  // the span observed, not a wait for an event
  // The pass after the marker's may still end in its wait: its pop and its wait.
  EXPECT_LE(clock_reads.load() - before, 2);
}

// Every reason the loop wakes for, each from a loop at rest: the marker's message has
// left, so the loop has gone to its wait before the trigger. A message expected after a
// time-out or a delay must come no sooner; every bound above is generous.
struct Expected {
  PeerMessageType type;
  const char* peer;
  int64_t not_before_ms;  // after the trigger
};
struct WakeCase {
  const char* name;
  void (*setup)(Scheduler&);    // before the loop starts
  void (*trigger)(Scheduler&);  // once the loop rests
  std::vector<Expected> expected;
  bool (*proven)(const std::string&) = nullptr;  // the peers the origin has proven
};

constexpr int64_t kWakeTimeoutMs = 150;

// One case on a scheduler of its own; a failed assertion ends only this case.
void RunWakeCase(const WakeCase& c, const std::string& channel) {
  SCOPED_TRACE(c.name);
  SchedulerConfig config;
  config.piece_download_timeout = kWakeTimeoutMs;
  config.have_transfer_immediate_count = 0;
  config.have_transfer_timeout = kWakeTimeoutMs;
  test::RecordingEndpoint endpoint(channel);
  SchedulerEnvironment environment = RealClockEnvironment();
  if (c.proven) environment.proven_peer = c.proven;
  Scheduler scheduler(channel, &config, environment);
  c.setup(scheduler);
  scheduler.Start(0);
  scheduler.AddHSREF("marker", 1);
  ASSERT_TRUE(endpoint.WaitFor(1, 10s));
  const auto triggered = std::chrono::steady_clock::now();
  c.trigger(scheduler);
  for (size_t k = 0; k < c.expected.size(); ++k) {
    const Expected& e = c.expected[k];
    ASSERT_TRUE(endpoint.WaitFor(k + 2, 10s)) << "message " << k;
    const auto seen_after = std::chrono::steady_clock::now() - triggered;
    EXPECT_GE(seen_after, std::chrono::milliseconds(e.not_before_ms)) << "message " << k;
    Message message = endpoint.Received()[k + 1];
    EXPECT_EQ(message.id, static_cast<uint16_t>(e.type)) << "message " << k;
    EXPECT_EQ(message.Take<std::string>(), e.peer) << "message " << k;
  }
}

TEST(SchedulerLoop, WakesForEveryReasonAndNotBeforeItsTime) {
  const WakeCase cases[] = {
      {"a delayed announcement leaves at its delay",
       [](Scheduler& s) { s.peer_table().Activate("a"); },
       [](Scheduler& s) { s.OnSegmentCompleted(Completed(1)); },
       {{PeerMessageType::HAVE, "a", kWakeTimeoutMs}}},
      {"a piece is asked again at its time-out",
       [](Scheduler& s) {
         for (const char* peer : {"p", "q"}) s.peer_table().Activate(peer), s.peer_table().Add(peer, 3);
       },
       [](Scheduler& s) { s.AddSREQ(3, 1); },
       {{PeerMessageType::MPREQ, "p", 0}, {PeerMessageType::MPREQ, "q", kWakeTimeoutMs}}},
      // p is chosen again for the late piece, which it already has in flight, and passed
      // over: the next pass, within the pending bound, asks q.
      {"a passed-over peer's turn goes to the next",
       [](Scheduler& s) {
         s.peer_table().Activate("p"), s.peer_table().Add("p", 3);
         s.peer_table().Activate("q"), s.peer_table().Add("q", 3), s.peer_table().Add("q", 4);
       },
       [](Scheduler& s) { s.AddSREQ(3, 1); },
       {{PeerMessageType::MPREQ, "p", 0}, {PeerMessageType::MPREQ, "q", kWakeTimeoutMs}}},
      {"an announcement gives a waiting request its peer",
       [](Scheduler& s) { s.peer_table().Activate("p"), s.AddSREQ(3, 1); },
       [](Scheduler& s) { s.peer_table().Add("p", 3); },
       {{PeerMessageType::MPREQ, "p", 0}}},
      {"a handshake gives a waiting request the peer that announced before it",
       [](Scheduler& s) { s.peer_table().Add("p", 3), s.AddSREQ(3, 1); },
       [](Scheduler& s) { s.AddPeer("p"); },
       {{PeerMessageType::MPREQ, "p", 0}}},
      // Only the unproven u holds the segment; v is proven but has not announced it.
      {"an unproven holder is asked when the wait for a proven peer ends",
       [](Scheduler& s) { s.peer_table().Activate("v"), s.peer_table().Activate("u"), s.peer_table().Add("u", 3); },
       [](Scheduler& s) { s.AddSREQ(3, 1); },
       {{PeerMessageType::MPREQ, "u", PeerHaveMap::kProvenPatienceMs}},
       [](const std::string& peer) { return peer == "v"; }},
  };
  int index = 0;
  for (const WakeCase& c : cases) RunWakeCase(c, "loop-wakes-" + std::to_string(index++));
}

}  // namespace
}  // namespace vesk
