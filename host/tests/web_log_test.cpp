#include "host/web_log.h"

#include <gtest/gtest.h>

#include "host_test_env.h"

namespace {

using namespace std::chrono_literals;
using hosttest::CollectorEnvironment;

class WebLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    CWebLog::SetCollectorAddress(env_.collector().Address());
  }
  CollectorEnvironment env_;
};

TEST_F(WebLogTest, PushesArriveInOrderWithTheirHeaders) {
  CWebLog sender;
  sender.Push("{\"n\":1}");
  sender.Push("");  // skipped: no request
  sender.Push("{\"n\":2}");
  sender.Push("{\"n\":3}");
  ASSERT_TRUE(env_.collector().WaitForCount(3, 20s));
  auto got = env_.collector().Received();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].body, "{\"n\":" + std::to_string(i + 1) + "}");
    EXPECT_EQ(got[i].path, "/track");
    EXPECT_EQ(got[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(got[i].Header("Content-Length"), "7");
  }
}

TEST_F(WebLogTest, CollectorDownDropsThatRecordAndTheNextStillArrives) {
  testsupport::ClosingListener down;
  ASSERT_TRUE(down.ok());
  CWebLog sender;
  CWebLog::SetCollectorAddress(down.Address());
  sender.Push("{\"lost\":true}");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return down.accepted() >= 1; }, 20s));
  CWebLog::SetCollectorAddress(env_.collector().Address());
  sender.Push("{\"kept\":true}");
  ASSERT_TRUE(env_.collector().WaitForCount(1, 20s));
  auto got = env_.collector().Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "{\"kept\":true}");
  EXPECT_EQ(down.accepted(), 1u);  // tried once, never again
}

TEST_F(WebLogTest, DestructionSendsWhatIsQueuedAndUnknownCommandsAreIgnored) {
  {
    CWebLog sender;
    sender.PushCommand(7);
    sender.Push("{\"last\":1}");
  }
  ASSERT_TRUE(env_.collector().WaitForCount(1, 20s));
  EXPECT_EQ(env_.collector().Received()[0].body, "{\"last\":1}");
}

}  // namespace
