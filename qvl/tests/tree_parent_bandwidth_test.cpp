// The parent bandwidth check: its cases as tables over the pure decision, and a
// real link to a peer that relays the media at half speed, which the link's own
// monitor notices and reports to its in-streams for replacement.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "testing/qvl/media_source.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "tree/parent_bandwidth.h"
#include "tree_parents_test_channel.h"
#include "tree_relay_parent.h"

namespace qvl {
namespace {

using namespace testing_parents;

constexpr int64_t kSecond = 10'000'000;  // 100 ns

// Four sub-streams of 1000 + 64 kbps: the need of four is 2128 (1596 in the older
// variant), above what they carry (4 x 300), so the media rate is the measure.
BandwidthCheckInput Figures(double queued_s, double ratio, std::vector<int> indexes = {0, 1, 2, 3}) {
  BandwidthCheckInput input;
  input.video_gap = static_cast<int64_t>(queued_s * kSecond);
  input.video_kbps = 1000;
  input.audio_kbps = 64;
  input.substreams = 4;
  for (int index : indexes) input.attached.push_back({index, 0, 300.0, 300.0 * ratio, 1000 + index});
  return input;
}

TEST(ParentBandwidthCheck, PeriodSamplingAndReceiveTimeoutFollowTheQueue) {
  struct Case {
    double queued_s;
    bool too_late, relay, old;
    int32_t period, sampling, timeout;
  } cases[] = {
      {10, false, false, false, 7, 7, 7000},
      {4, false, false, false, 1, 3, 1000},
      {4, false, true, false, 1, 3, 3000},  // relay-token mode
      {4, false, false, true, 1, 3, 1000},
      {20, false, false, false, 10, 10, 10000},
      {9.5, false, false, false, 7, 7, 7000},   // halves go up
      {9.49, false, false, false, 6, 6, 6000},
      {10, true, false, false, 1, 3, 1000},     // too late: at most 3, then less 3
      {-2, false, false, false, 1, 3, 1000},
  };
  for (const Case& c : cases) {
    BandwidthCheckState state;
    BandwidthCheckInput input = Figures(c.queued_s, 1.0);
    input.too_late = c.too_late;
    input.relay_token = c.relay;
    input.old_strategy = c.old;
    BandwidthCheckResult result = CheckParentBandwidth(state, input);
    EXPECT_TRUE(result.notices.empty()) << c.queued_s;
    EXPECT_EQ(state.monitorPeriod, c.period) << c.queued_s;
    EXPECT_EQ(result.sampling_seconds, c.sampling) << c.queued_s;
    EXPECT_EQ(result.receive_timeout_ms, c.timeout) << c.queued_s;
  }
}

TEST(ParentBandwidthCheck, NoticesByRatioAndQueue) {
  using N = std::vector<BandwidthNotice>;
  struct Case {
    const char* name;
    double queued_s, ratio;
    int32_t entry_period, prev_queue;
    std::vector<int> attached;
    bool old;
    N notices;
    int32_t period_after;
  } cases[] = {
      {"steady enough", 10, 0.95, 3, 0, {0, 1, 2, 3}, false, {}, 7},
      {"bottleneck at 6 s", 6, 0.5, 3, 0, {0, 1, 2, 3}, false, {{0, 1}, {1, 1}}, 3},
      {"bottleneck, one attached", 6, 0.5, 3, 0, {2}, false, {{2, 1}}, 3},
      {"low at 9 s only shortens", 9, 0.5, 6, 0, {0, 1, 2, 3}, false, {}, 5},
      {"slight, queue shrinking", 3, 0.7, 1, 5, {0, 1, 2, 3}, false, {{0, 1}}, 1},
      {"slight, queue steady", 3, 0.7, 1, 3, {0, 1, 2, 3}, false, {}, 1},
      {"old: slight only shortens", 3, 0.7, 1, 5, {0, 1, 2, 3}, true, {}, 1},
      {"above the need", 6, 1.2, 3, 0, {0, 1, 2, 3}, false, {}, 3},
  };
  for (const Case& c : cases) {
    BandwidthCheckState state;
    state.monitorPeriod = c.entry_period;
    state.prevQueueSeconds = c.prev_queue;
    BandwidthCheckInput input = Figures(c.queued_s, c.ratio, c.attached);
    input.old_strategy = c.old;
    BandwidthCheckResult result = CheckParentBandwidth(state, input);
    EXPECT_EQ(result.notices, c.notices) << c.name;
    EXPECT_EQ(state.monitorPeriod, c.period_after) << c.name;
  }
}

TEST(ParentBandwidthCheck, CountersClearOnlyWhereThePartSays) {
  // Enough bandwidth: untouched. A ratio of 0.95, or a long period: cleared.
  BandwidthCheckState state{3, 7, 6, 2};
  CheckParentBandwidth(state, Figures(6, 1.2));
  EXPECT_EQ(state.lowBandwidthTime, 7);
  EXPECT_EQ(state.shrinkCount, 2);
  state = {3, 7, 6, 2};
  CheckParentBandwidth(state, Figures(10, 0.95));
  EXPECT_EQ(state.lowBandwidthTime, 0);
  EXPECT_EQ(state.shrinkCount, 0);
  state = {6, 7, 6, 2};
  CheckParentBandwidth(state, Figures(9, 0.5));
  EXPECT_EQ(state.lowBandwidthTime, 0);
  // A bottleneck clears both in the newer variant, only the time in the older one.
  state = {3, 7, 6, 2};
  CheckParentBandwidth(state, Figures(6, 0.5));
  EXPECT_EQ(state.lowBandwidthTime, 0);
  EXPECT_EQ(state.shrinkCount, 0);
  state = {3, 7, 6, 2};
  BandwidthCheckInput old = Figures(6, 0.5);
  old.old_strategy = true;
  CheckParentBandwidth(state, old);
  EXPECT_EQ(state.lowBandwidthTime, 0);
  EXPECT_EQ(state.shrinkCount, 2);
}

TEST(ParentBandwidthCheck, SteadyLowBandwidthPicksTheStreamFurthestBehind) {
  for (bool old : {false, true}) {
    BandwidthCheckState state;
    state.monitorPeriod = 1;
    int first_notice = 0;
    for (int check = 1; check <= 31 && first_notice == 0; ++check) {
      BandwidthCheckInput input = Figures(4, 0.85);
      input.old_strategy = old;
      input.attached[2].next_expected = 900;  // furthest behind
      input.attached[3].next_expected = 900;  // as far, higher index
      BandwidthCheckResult result = CheckParentBandwidth(state, input);
      if (!result.notices.empty()) {
        EXPECT_EQ(result.notices, (std::vector<BandwidthNotice>{{2, 1}}));
        first_notice = check;
      }
    }
    EXPECT_EQ(first_notice, old ? 30 : 15);
    EXPECT_EQ(state.lowBandwidthTime, 0);  // the count starts again
  }
  // The newer variant also acts on a queue that shrank at three low checks in a row.
  BandwidthCheckState state{1, 0, 9, 0};
  std::vector<BandwidthNotice> notices;
  for (int queued = 8; queued >= 6 && notices.empty(); --queued) {
    state.monitorPeriod = 1;
    notices = CheckParentBandwidth(state, Figures(queued, 0.85)).notices;
  }
  EXPECT_EQ(notices, (std::vector<BandwidthNotice>{{0, 1}}));
}

TEST(ParentBandwidthCheck, ZeroArrivalOrMissingFiguresTellThatStreamAlone) {
  BandwidthCheckState state{3, 7, 0, 0};
  BandwidthCheckInput input = Figures(6, 0.5);
  input.attached[1].arrival_kbps = 0;
  BandwidthCheckResult result = CheckParentBandwidth(state, input);
  EXPECT_EQ(result.notices, (std::vector<BandwidthNotice>{{1, 2}}));
  EXPECT_EQ(state.lowBandwidthTime, 7);  // the ratio was not evaluated

  input = Figures(6, 0.5);
  input.attached[3].quality_result = 0xE0000705;
  EXPECT_EQ(CheckParentBandwidth(state, input).notices, (std::vector<BandwidthNotice>{{3, 2}}));

  // Not ready: skipped; none ready: nothing evaluated; none attached: nothing at all.
  input = Figures(6, 0.5);
  for (auto& stream : input.attached) stream.quality_result = kResultNotReady;
  EXPECT_TRUE(CheckParentBandwidth(state, input).notices.empty());
  input = Figures(10, 0.5, {});
  result = CheckParentBandwidth(state, input);
  EXPECT_TRUE(result.notices.empty());
  EXPECT_EQ(result.receive_timeout_ms, 7000);
}

class SlowChannel : public ParentsChannel {
 public:
  using ParentsChannel::ParentsChannel;
  uint32_t VideoQuality() override { return 1100; }
  uint32_t AudioQuality() override { return 64; }
};

TEST(ParentBandwidthLink, ParentDrippingAtHalfSpeedIsReportedForReplacement) {
  auto media = std::make_shared<testsupport::qvl::MediaSource>();
  ASSERT_TRUE(media->WaitFor(200, std::chrono::seconds(20)));
  RelayingParent parent(media, 0x7F000006, {.sequences_per_second = 35});
  SlowChannel channel(1);  // the channel server is elsewhere: the dripping peer is a peer parent
  channel.video_gap = 4 * kSecond;
  CQVLPeerParent link(channel.Peer(u"127.0.0.6", parent.port()), &channel);
  for (auto& stream : channel.in_streams) ASSERT_EQ(link.AttachSubStream(stream.get()), kResultOk);
  link.reqSeq = static_cast<uint64_t>(media->last_sequence() - 20);
  ASSERT_EQ(link.Start(link.reqSeq), kResultOk);

  // The gathering side keeps taking what arrives; the first two in-streams hear of the
  // bottleneck (low bandwidth) and the link moves its period and time-out to the queue.
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining) {
      for (auto& stream : channel.in_streams) stream->PopFront();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::array<bool, kSubStreams> told{};
  EXPECT_TRUE(WaitUntil([&] {
    for (auto& stream : channel.in_streams) {
      int code = 0;
      while (stream->TakeNotification(&code)) {
        if (code == kNotifyLowBandwidth) told[static_cast<size_t>(stream->index())] = true;
      }
    }
    return told[0] && told[1];
  }));
  EXPECT_EQ(link.monitorPeriod.load(), 1);
  EXPECT_EQ(link.receive_timeout_ms(), 1000);
  EXPECT_FALSE(told[2] || told[3]);
  draining = false;
  drain.join();
  link.Stop(0);
  link.Join();
}

}  // namespace
}  // namespace qvl
