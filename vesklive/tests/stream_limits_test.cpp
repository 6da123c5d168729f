// What playlist requests for many stream keys may create: the agent's coordinators and
// engine channels, through the loopback server, against the HTTPS origin imitation.
#include <httplib.h>

#include <gtest/gtest.h>

#include "coordinator/hls_coordinator.h"
#include "fake_engine_link.h"
#include "server/http_server.h"
#include "test_origin.h"

namespace {

using namespace std::chrono_literals;

std::string Playlist(int sequence) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" +
                     std::to_string(sequence) + "\n";
  for (int i = 0; i < 4; ++i) text += "#EXTINF:2.0,\nseg_" + std::to_string(sequence + i) + ".ts\n";
  return text;
}

class StreamLimitsTest : public ::testing::Test {
 protected:
  static constexpr size_t kLimit = 4;

  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      origin_.SetFile("/known" + std::to_string(i) + "/main/p1/index.m3u8", Playlist(10), "application/vnd.apple.mpegurl");
    }
    std::string domain = vesklive_test::StartOrigin(origin_);
    ASSERT_FALSE(domain.empty());
    link_ = std::make_shared<vesklive_test::FakeEngineLink>();
    link_->settings.domain = domain;
    link_->settings.meta_timeout = 20;  // the bridge never answers: the origin is asked directly
    link_->segments_available = true;
    vesk::HttpServerOptions options;
    options.port = testsupport::FreeLoopbackPort();
    options.sweep_interval = 3600s;  // nothing may rely on the sweep
    options.log_exchanges = false;
    server_ = std::make_unique<vesk::CHTTPServer>(vesk::HLSCoordinatorFactory(link_, kLimit), options);
    server_->Initialize();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->listening(); }, 10s));
  }
  void TearDown() override {
    if (server_) server_->Release();
  }
  int Status(const std::string& key) {
    httplib::Client client("127.0.0.1", server_->port());
    auto res = client.Get("/fennlive/" + key + "/main/p1/index.m3u8");
    return res ? res->status : -1;
  }
  int OpenChannels() {
    std::lock_guard lock(link_->mutex_);
    return link_->open_subscriptions;
  }

  testsupport::imitation::MediaOrigin origin_;
  std::shared_ptr<vesklive_test::FakeEngineLink> link_;
  std::unique_ptr<vesk::CHTTPServer> server_;
};

TEST_F(StreamLimitsTest, AKeyTheOriginDoesNotKnowLeavesNothingBehind) {
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Status("unknown" + std::to_string(i)), 404) << i;
    EXPECT_EQ(server_->coordinator_count(), 0u) << i;
  }
  std::lock_guard lock(link_->mutex_);
  EXPECT_EQ(link_->requests, 0);  // not one engine channel asked for
  EXPECT_EQ(link_->registered(), 0u);
}

TEST_F(StreamLimitsTest, KnownStreamsPastTheLimitAreRefused) {
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(Status("known" + std::to_string(i)), i < kLimit ? 200 : 404) << i;
  }
  EXPECT_EQ(server_->coordinator_count(), kLimit);
  EXPECT_EQ(OpenChannels(), static_cast<int>(kLimit));
  // Those served go on being served; an unknown key still leaves nothing.
  EXPECT_EQ(Status("known0"), 200);
  EXPECT_EQ(Status("unknown"), 404);
  EXPECT_EQ(server_->coordinator_count(), kLimit);
  // When the streams go, their places and channels come free.
  server_->PurgeCoordinators(true);
  EXPECT_EQ(OpenChannels(), 0);
  EXPECT_EQ(Status("known5"), 200);
  EXPECT_EQ(OpenChannels(), 1);
}

}  // namespace
