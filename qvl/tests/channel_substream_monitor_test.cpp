// The sub-stream monitor: what each code does under both buffer strategies as tables,
// the count that widens the exclusion, the 30 s window of recent parents, and the
// monitor thread against a channel that records each restoration asked of it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "channel/substream_monitor.h"
#include "testing/process.h"
#include "tree_parents_test_channel.h"

namespace qvl {
namespace {

using namespace testing_parents;
// The manual clock is advanced in nanoseconds; this is one millisecond.
constexpr int64_t kMs = 1'000'000;

// A restoration is either made, held back by a time guard or not called for at all. `guarded`
// separates the last two: a stop or the unknown code 8 gives false for both.
TEST(SubStreamMonitorDecisions, WhatEachCodeRestores) {
  struct Case {
    int code;
    bool old;
    uint64_t elapsed;
    bool restore, guarded;
    int mode;
  } cases[] = {
      {kNotifyLowBandwidth, true, 2999, false, true, 0},  // the old strategy guards low bandwidth
      {kNotifyLowBandwidth, true, 3000, true, false, 1},
      {kNotifyLowBandwidth, false, 2999, true, false, 1},
      {kNotifyZeroBandwidth, true, 0, true, false, 2},
      {kNotifyNoData, true, 0, true, false, 3},
      {kNotifyServerConnected, false, 2999, false, true, 0},
      {kNotifyServerConnected, false, 3000, true, false, 4},
      {kNotifyDistributePeer, false, 100, false, true, 0},
      {kNotifyDistributePeer, true, 5000, true, false, 5},
      {kNotifySequenceJump, false, 0, true, false, 6},
      {kNotifyRestore, true, 0, true, false, 0},
      {kNotifyStop, false, 9999, false, false, 0},
      {8, false, 9999, false, false, 0},
  };
  for (const Case& c : cases) {
    // A new state for each row, since PlanRestore counts attempts in it and rows would otherwise
    // affect each other.
    MonitorState state;
    RestorePlan plan = PlanRestore(c.code, c.old, c.elapsed, state);
    EXPECT_EQ(plan.restore, c.restore) << c.code << " " << c.old << " " << c.elapsed;
    EXPECT_EQ(plan.guarded, c.guarded) << c.code;
    // The mode has no meaning unless a restoration is planned.
    if (c.restore) {
      EXPECT_EQ(plan.mode, c.mode) << c.code;
    }
  }
}

TEST(SubStreamMonitorDecisions, WhatFollowsARestoration) {
  // `remove` lists the queued codes that a success has made pointless, and `repost` is the code to
  // queue again after a failure, with -1 for none. `sleep_ms` is the pause that goes with it, and
  // `unless_pending` drops the repost when a restore is already waiting.
  struct Case {
    int code;
    bool old, ok;
    std::vector<int> remove;
    int repost, sleep_ms;
    bool unless_pending;
  } cases[] = {
      {kNotifyRestore, false, true, {kNotifyRestore}, -1, 0, false},
      {kNotifyRestore, true, true, {}, -1, 0, false},
      {kNotifyRestore, false, false, {}, kNotifyRestore, 50, false},
      {kNotifyRestore, true, false, {}, kNotifyRestore, 500, false},
      {kNotifyLowBandwidth, false, true, {kNotifyRestore, kNotifyLowBandwidth}, -1, 0, false},
      {kNotifyLowBandwidth, true, true, {kNotifyRestore}, -1, 0, false},
      {kNotifyLowBandwidth, false, false, {}, kNotifyLowBandwidth, 50, true},
      {kNotifyLowBandwidth, true, false, {}, -1, 0, false},  // dropped under the old strategy
      {kNotifyNoData, false, false, {}, kNotifyNoData, 50, true},
      {kNotifyZeroBandwidth, false, true, {kNotifyRestore, kNotifyZeroBandwidth}, -1, 0, false},
      {kNotifyServerConnected, false, true, {kNotifyRestore}, -1, 0, false},
      {kNotifyServerConnected, false, false, {}, -1, 0, false},  // tried once
      {kNotifySequenceJump, true, false, {}, -1, 0, false},
  };
  for (const Case& c : cases) {
    MonitorState state;
    RestoreFollowUp next = FollowUpRestore(c.code, c.old, c.ok, state);
    EXPECT_EQ(next.remove, c.remove) << c.code << " " << c.old << " " << c.ok;
    EXPECT_EQ(next.repost, c.repost) << c.code;
    EXPECT_EQ(next.sleep_ms, c.sleep_ms) << c.code;
    EXPECT_EQ(next.unless_restore_pending, c.unless_pending) << c.code;
  }
}

// Two failures in a row widen the third attempt, so that the last peers are avoided as well as the
// recent parents.
TEST(SubStreamMonitorDecisions, ThirdRestoreAttemptAlsoAvoidsTheLastPeers) {
  MonitorState state;
  std::vector<bool> excluded;
  for (int attempt = 0; attempt < 3; ++attempt) {
    excluded.push_back(PlanRestore(kNotifyRestore, false, 0, state).exclude_last);
    // The first two attempts are reported as failed and the third as a success, which resets the
    // count.
    FollowUpRestore(kNotifyRestore, false, attempt == 2, state);
  }
  EXPECT_EQ(excluded, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(state.restoreCount, 0);  // the success cleared both
  EXPECT_FALSE(state.excludeLast);
  EXPECT_FALSE(PlanRestore(kNotifyRestore, false, 0, state).exclude_last);
}

TEST(SubStreamMonitorDecisions, NoDataAfterTenSeconds) {
  // The limit itself is not yet due: 20000 - 10000 is exactly ten seconds, and one millisecond
  // more is needed. With a stamp later than now, an unsigned difference would wrap and look
  // overdue, so that case must give false.
  EXPECT_FALSE(NoDataDue(20000, 10000));
  EXPECT_TRUE(NoDataDue(20001, 10000));
  EXPECT_FALSE(NoDataDue(5, 10));  // a unit stamped after now
}

TEST(SubStreamMonitorDecisions, RecentParentsAreAvoidedForThirtySeconds) {
  ParentsChannel channel(1);
  wex::ManualSteadyClock clock;
  CQVLInStream stream(&channel, 0, clock.clock());
  stream.AddPrevParent(channel.Peer(u"127.0.0.2", 7000));
  clock.Advance(2000 * kMs);
  stream.AddPrevParent(channel.Peer(u"127.0.0.3", 7000));
  clock.Advance(29000 * kMs);  // the first is 31 s old, the second 29 s
  // Parents past the 30 s window are dropped here, which leaves the one added at 2 s.
  stream.PrunePrevParents();
  auto excluded = stream.ExcludedPeers(false);
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0]->ipv4, u"127.0.0.3");
  stream.AddLastPeer(channel.Peer(u"127.0.0.4", 7000));
  // Passing true adds the last peers to the recent parents, 1 + 1 = 2. Clearing the last peers
  // afterwards leaves the recent parent in the list.
  EXPECT_EQ(stream.ExcludedPeers(true).size(), 2u);
  stream.ClearLastPeerList();
  EXPECT_EQ(stream.ExcludedPeers(true).size(), 1u);
}

// Records each restoration; answers from a script, then 0.
class RecordingRestorer : public SubStreamRestoreChannel {
 public:
  struct Call {
    int mode;
    size_t excluded;
  };
  const CQVLSysParam& Params() override { return CQVLSysParam::GetInstance(); }
  // Runs on the monitor thread while the test reads from its own, hence the lock. The number of
  // excluded peers is kept rather than the pointers, whose peers belong to others.
  uint32_t RestoreChannel(CQVLInStream*, int mode, const std::vector<const CQVLPeer*>& excluded) override {
    std::lock_guard hold(lock);
    calls.push_back({mode, excluded.size()});
    uint32_t answer = 0;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    changed.notify_all();
    return answer;
  }
  // Counts calls since the start, so calls made before the wait began are included and no wake-up
  // can be missed.
  bool WaitForCalls(size_t count, std::chrono::milliseconds limit = 30s) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, limit, [&] { return calls.size() >= count; });
  }
  std::vector<Call> Calls() {
    std::lock_guard hold(lock);
    return calls;
  }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<Call> calls;
  std::deque<uint32_t> answers;
};

class SubStreamMonitorTest : public ::testing::Test {
 protected:
  ParentsChannel channel{1};
  wex::ManualSteadyClock clock;
  // Takes the channel and the clock declared above it, so it is built after them and destroyed
  // before them.
  CQVLInStream stream{&channel, 1, clock.clock()};
  RecordingRestorer restorer;
};

TEST_F(SubStreamMonitorTest, QueuedCopiesOfACodeMakeOneRestoration) {
  // NotifyFromPeer takes the code less one, the same numbering as the restoration modes, which is
  // why the recorded mode is compared with the same expression.
  for (int i = 0; i < 3; ++i) stream.NotifyFromPeer(nullptr, kNotifyZeroBandwidth - 1);
  // Queued before the monitor starts, so the order is fixed: three equal codes, then the stop. The
  // first restoration succeeds and removes the other two copies.
  stream.Stop();
  SubStreamMonitor monitor(&stream, &restorer, clock.clock());
  ASSERT_EQ(monitor.Start(), kResultOk);
  // After the join no further call can arrive, so the count below is final.
  monitor.StopAndJoin();  // the codes before the stop are handled first
  auto calls = restorer.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].mode, kNotifyZeroBandwidth - 1);
}

TEST_F(SubStreamMonitorTest, FailedRestorationIsRetriedAndTheThirdAvoidsTheLastPeers) {
  // One recent parent and one last peer, so the number of excluded peers tells the attempts apart:
  // 1 for an ordinary one, 2 for a widened one.
  stream.AddPrevParent(channel.Peer(u"127.0.0.2", 7000));
  stream.AddLastPeer(channel.Peer(u"127.0.0.3", 7000));
  // Two failures and a success; once the script has run out, later restorations succeed too.
  restorer.answers = {kResultParentUnavailable, kResultParentUnavailable, 0};
  SubStreamMonitor monitor(&stream, &restorer, clock.clock());
  ASSERT_EQ(monitor.Start(), kResultOk);
  stream.NotifyFromPeer(nullptr, kNotifyRestore - 1);
  ASSERT_TRUE(restorer.WaitForCalls(3));
  // Once the third attempt has succeeded (a code posted while it runs is folded into it).
  ASSERT_TRUE(testsupport::WaitUntil([&] { return monitor.result() == kResultOk; }, std::chrono::seconds(30)));
  // After the success the count starts again. The result is out a moment before the
  // monitor clears the notices the success answered, which takes a notice posted then:
  // post again until the fourth restoration comes.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  do stream.NotifyFromPeer(nullptr, kNotifyRestore - 1);
  while (!restorer.WaitForCalls(4, 1s) && std::chrono::steady_clock::now() < give_up);
  monitor.StopAndJoin();
  auto calls = restorer.Calls();
  // More than four are possible, because the loop above may have posted a notice more than once.
  ASSERT_GE(calls.size(), 4u);
  std::vector<size_t> excluded;
  for (size_t i = 0; i < 4; ++i) excluded.push_back(calls[i].excluded);
  // The third attempt adds the last peer. The fourth is back to the recent parent alone, because
  // the success reset the count.
  EXPECT_EQ(excluded, (std::vector<size_t>{1, 1, 2, 1}));
  EXPECT_EQ(monitor.result(), kResultOk);
}

TEST_F(SubStreamMonitorTest, TenSecondsWithoutAUnitRestoresFromTheServer) {
  SubStreamMonitor monitor(&stream, &restorer, clock.clock());
  ASSERT_EQ(monitor.Start(), kResultOk);
  // One millisecond past the ten-second limit. The monitor runs before the clock moves, so the
  // silence is measured from its start or earlier.
  clock.Advance(10001 * kMs);
  stream.NotifyFromPeer(nullptr, kNotifySequenceJump - 1);  // wakes the monitor now
  // The posted code accounts for the first restoration; the second comes from the monitor's own
  // check for missing data, which nobody posted.
  ASSERT_TRUE(restorer.WaitForCalls(2));
  monitor.StopAndJoin();
  auto calls = restorer.Calls();
  EXPECT_EQ(calls[0].mode, kNotifySequenceJump - 1);
  EXPECT_EQ(calls[1].mode, kNotifyNoData - 1);
}

}  // namespace
}  // namespace qvl
