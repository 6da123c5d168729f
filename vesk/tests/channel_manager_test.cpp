// The channel manager over real channels: one channel per id whatever kind a later
// request names, no channel for an unknown kind, removal of channels without
// subscribers by the monitoring pass (at once when the last subscriber goes), a changed
// monitoring_interval taking effect at the next wait, Release ending the wait at once,
// and a found channel staying alive after its removal.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "channel/channel_manager.h"
#include "channel/live_channel.h"
#include "channel/vod_channel.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;
using vesk::ChannelManager;
using vesk::ChannelManagerConfig;
using vesk::ServiceType;

constexpr auto kLive = ServiceType::kLive;
constexpr auto kVod = ServiceType::kVod;
constexpr auto kService = vesk::kServiceFennLive;

class ChannelManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.monitoring_interval.store(60000); }
  // Waits until the manager ran `passes` passes in all.
  bool WaitForPasses(ChannelManager& manager, uint64_t passes, std::chrono::milliseconds timeout = 5s) {
    return WaitUntil([&] { return manager.pass_count() >= passes; }, timeout);
  }
  ChannelManagerConfig settings_;
};

TEST_F(ChannelManagerTest, OneChannelPerIdWhateverKindALaterRequestNames) {
  ChannelManager manager;
  manager.Initialize(&settings_);
  ASSERT_TRUE(WaitForPasses(manager, 1));
  auto first = manager.CreateSubscriber(kLive, kService, "cm_live", "/L1/");
  auto second = manager.CreateSubscriber(kVod, kService, "cm_live", "/L2/");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  auto channel = manager.FindChannel("cm_live");
  ASSERT_NE(channel, nullptr);
  EXPECT_NE(dynamic_cast<vesk::LiveChannel*>(channel.get()), nullptr);
  EXPECT_EQ(channel->segment_manager()->subscriber_count(), 2u);
  // A live channel gives live subscribers only: GetNextSegment is always null.
  EXPECT_EQ(second->GetNextSegment(), nullptr);

  auto vod = manager.CreateSubscriber(kVod, kService, "cm_vod", "");
  ASSERT_NE(vod, nullptr);
  EXPECT_EQ(manager.Create(kLive, kService, "cm_vod", ""), manager.FindChannel("cm_vod"));
  EXPECT_NE(dynamic_cast<vesk::VODChannel*>(manager.FindChannel("cm_vod").get()), nullptr);

  // An unknown kind makes nothing.
  EXPECT_EQ(manager.Create(static_cast<ServiceType>(5), kService, "cm_other", ""), nullptr);
  EXPECT_EQ(manager.CreateSubscriber(static_cast<ServiceType>(5), kService, "cm_other", ""), nullptr);
  EXPECT_EQ(manager.FindChannel("cm_other"), nullptr);
  EXPECT_EQ(manager.GetChannelIds(), (std::vector<std::string>{"cm_live", "cm_vod"}));
  // The monitor server's view of the same channel.
  EXPECT_EQ(manager.Find("cm_live").get(), static_cast<vesk::MonitoringInterface*>(channel.get()));
  EXPECT_EQ(manager.Find("cm_"), nullptr);
}

TEST_F(ChannelManagerTest, LastSubscriberGoneRemovesItsChannelAtOnce) {
  ChannelManager manager;
  manager.Initialize(&settings_);
  ASSERT_TRUE(WaitForPasses(manager, 1));
  auto kept = manager.CreateSubscriber(kLive, kService, "cm_a", "");
  auto a = manager.CreateSubscriber(kLive, kService, "cm_b", "");
  auto b = manager.CreateSubscriber(kLive, kService, "cm_b", "");
  ASSERT_TRUE(kept && a && b);
  a.reset();
  // One subscriber is left: no pass is asked for.
  b.reset();
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return manager.FindChannel("cm_b") == nullptr; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - released, 5s);
  EXPECT_EQ(manager.GetChannelIds(), (std::vector<std::string>{"cm_a"}));
  // The next request for the id makes a fresh channel.
  auto again = manager.CreateSubscriber(kLive, kService, "cm_b", "");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(manager.channel_count(), 2u);
}

TEST_F(ChannelManagerTest, AChannelWithoutSubscribersGoesAtTheNextPass) {
  settings_.monitoring_interval.store(50);
  ChannelManager manager;
  manager.Initialize(&settings_);
  auto held = manager.CreateSubscriber(kLive, kService, "cm_held", "");
  ASSERT_NE(manager.Create(kLive, kService, "cm_bare", ""), nullptr);
  const uint64_t passes = manager.pass_count();
  ASSERT_TRUE(WaitForPasses(manager, passes + 2));
  EXPECT_EQ(manager.GetChannelIds(), (std::vector<std::string>{"cm_held"}));
}

TEST_F(ChannelManagerTest, ChangedIntervalAppliesFromTheNextWait) {
  ChannelManager manager;
  manager.Initialize(&settings_);
  ASSERT_TRUE(WaitForPasses(manager, 1));
  ASSERT_NE(manager.Create(kLive, kService, "cm_bare", ""), nullptr);
  settings_.monitoring_interval.store(50);
  // The thread still waits out the old interval: the channel stays for now.
  EXPECT_FALSE(WaitUntil([&] { return manager.channel_count() == 0; }, 300ms));
  // A wake-up brings one pass; the waits after it use the new interval.
  manager.OnSubscribersReleased();
  ASSERT_TRUE(WaitUntil([&] { return manager.channel_count() == 0; }, 5s));
  ASSERT_NE(manager.Create(kLive, kService, "cm_bare2", ""), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return manager.channel_count() == 0; }, 5s));
}

TEST_F(ChannelManagerTest, ReleaseEndsTheWaitAtOnceAndRefusesCreate) {
  ChannelManager manager;
  manager.Initialize(&settings_);
  ASSERT_TRUE(WaitForPasses(manager, 1));
  auto subscriber = manager.CreateSubscriber(kLive, kService, "cm_rel", "");
  const auto began = std::chrono::steady_clock::now();
  manager.Release();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);  // far below the 60 s interval
  EXPECT_EQ(manager.Create(kLive, kService, "cm_new", ""), nullptr);
  // Lookups still answer until the manager goes.
  EXPECT_NE(manager.FindChannel("cm_rel"), nullptr);
  subscriber.reset();
}

TEST_F(ChannelManagerTest, AFoundChannelOutlivesItsRemoval) {
  settings_.monitoring_interval.store(50);
  ChannelManager manager;
  manager.Initialize(&settings_);
  std::shared_ptr<vesk::MonitoringInterface> found;
  {
    auto subscriber = manager.CreateSubscriber(kLive, kService, "cm_keep", "");
    found = manager.Find("cm_keep");
    ASSERT_NE(found, nullptr);
  }
  ASSERT_TRUE(WaitUntil([&] { return manager.channel_count() == 0; }, 5s));
  // Still usable by its holder.
  EXPECT_TRUE(found->GetStatus().is_object());
  found->SetMonitoring(true);
  EXPECT_TRUE(found->GetRecentEvents().is_array());
}

TEST_F(ChannelManagerTest, NoChannelsGiveAnEmptyList) {
  ChannelManager manager;
  EXPECT_TRUE(manager.GetChannelIds().empty());
  EXPECT_EQ(manager.FindChannel("x"), nullptr);
}

}  // namespace
