// Member information: the version rule for received descriptions and the own refresh.
#include <gtest/gtest.h>

#include "channel/media_queue.h"
#include "channel/member_info.h"
#include "media_test_units.h"
#include "wex/steady_clock.h"

namespace qvl {
namespace {

// The manual clock advances in nanoseconds while update_tick counts milliseconds, so 250 * kMs
// shows up as 250 ticks.
constexpr int64_t kMs = 1'000'000;

TEST(MemberInfo, ReceivedDescriptionReplacesOnlyWithAHigherVersion) {
  wex::ManualSteadyClock clock;
  CQVLMemberInfo stored({u"10.0.0.1", u"", 4000, 7}, clock.clock());
  stored.version = 5;
  stored.bandwidth = 100;
  const uint64_t created = stored.update_tick;

  // Differs from the stored record in its peer part and its figures, so that whatever a merge
  // copies can be seen.
  CQVLMemberInfo received({u"10.0.0.9", u"", 1, 8}, clock.clock());
  received.version = 5;
  received.bandwidth = 900;
  received.members = 3;
  received.time_to_live = 11;
  received.buffer_map_first = 40;
  received.buffer_map_last = 90;
  received.depth = 2;
  received.isp_index = 3;
  received.attribute = 0x8000;
  // Time moves before the first merge, so a refused description that still touched update_tick
  // would be noticed.
  clock.Advance(250 * kMs);

  // Equal versions, 5 and 5, are not enough: the figures, the update count and the tick all stay.
  EXPECT_FALSE(stored.MergeReceived(received));
  EXPECT_EQ(stored.bandwidth, 100u);
  EXPECT_EQ(stored.update_count, 0u);
  EXPECT_EQ(stored.update_tick, created);

  received.version = 6;
  EXPECT_TRUE(stored.MergeReceived(received));
  EXPECT_EQ(stored.version, 6u);
  EXPECT_EQ(stored.bandwidth, 900u);
  EXPECT_EQ(stored.members, 3u);
  EXPECT_EQ(stored.time_to_live, 11u);
  EXPECT_EQ(stored.buffer_map_first, 40);
  EXPECT_EQ(stored.buffer_map_last, 90);
  EXPECT_EQ(stored.depth, 2u);
  EXPECT_EQ(stored.isp_index, 3u);
  EXPECT_EQ(stored.attribute, 0x8000u);
  EXPECT_EQ(stored.update_count, 1u);
  EXPECT_EQ(stored.update_tick, created + 250);
  // The peer part is not copied.
  EXPECT_EQ(stored.peer.ipv4, u"10.0.0.1");
  EXPECT_EQ(stored.peer.session_id, 7u);
}

TEST(MemberInfo, SelfUpdateTakesTheChannelsFigures) {
  CQVLMediaQueue queue;
  CQVLMemberInfo self;
  CQVLMemberInfo::SelfSource source;
  source.ipv4 = u"192.0.2.4";
  source.session_id = 77;
  source.port = 5100;
  source.attribute = 0x20;
  source.upload_bandwidth = 2048;
  source.members = 4;
  source.queue = &queue;
  source.isp_index = 3;

  // An empty queue gives the buffer map 0 to 0, yet the update still counts and raises the version
  // from 0 to 1. With no depth set in the source, the depth comes out as 128.
  self.SelfUpdate(source);  // before the first unit: the queue is empty
  EXPECT_EQ(self.version, 1u);
  EXPECT_EQ(self.buffer_map_first, 0);
  EXPECT_EQ(self.buffer_map_last, 0);
  EXPECT_EQ(self.depth, 128u);
  EXPECT_EQ(self.time_to_live, 12u);
  EXPECT_EQ(self.bandwidth, 2048u);
  EXPECT_EQ(self.members, 4u);
  EXPECT_EQ(self.isp_index, 3u);
  EXPECT_EQ(self.ToString(), "77@[192.0.2.4()]:5100");

  testunits::MediaFeed feed;
  // The feed numbers its units from 1, so the queue holds 1 to 3 and these become the ends of the
  // buffer map.
  for (int i = 0; i < 3; ++i) queue.AddData(feed.Video(i == 0));
  source.depth = 2;
  source.isp_index.reset();  // no network-capacity record: the index stays
  self.SelfUpdate(source);
  EXPECT_EQ(self.version, 2u);
  EXPECT_EQ(self.buffer_map_first, 1);
  EXPECT_EQ(self.buffer_map_last, 3);
  EXPECT_EQ(self.depth, 2u);
  EXPECT_EQ(self.isp_index, 3u);

  // A stopped channel's update changes nothing. The upload figure is altered as well, so that a
  // refresh would show: the bandwidth stays at 2048 instead of 1, and the version at 2.
  source.stopped = true;
  source.upload_bandwidth = 1;
  self.SelfUpdate(source);
  EXPECT_EQ(self.version, 2u);
  EXPECT_EQ(self.bandwidth, 2048u);
}

}  // namespace
}  // namespace qvl
