// The whole agent with the engine library inside, when the engine's own origin path
// cannot deliver in time: the coordinator's direct HTTPS download still serves the
// player, and its buffer record reaches the log service.
#include <gtest/gtest.h>

#include <regex>

#include "agent_operators.h"

namespace {

using namespace std::chrono_literals;
using vesklive_test::AgentFolder;
using vesklive_test::AgentGet;
using vesklive_test::AgentOperators;
using vesklive_test::RunningAgent;

TEST(EngineBridgeFallback, DirectDownloadServesAndIsRecorded) {
  testsupport::TempDir dir("fallback");
  AgentOperators operators;
  std::string error;
  // The agent waits 300 ms for the engine before it downloads a segment itself.
  ASSERT_TRUE(operators.Start(dir, {{"meta_timeout", 1000}, {"segment_timeout", 300}}, error)) << error;
  // Every segment takes 2.5 s to leave the origin: far too late for the engine's wait.
  testsupport::imitation::OriginFault slow;
  slow.delay = 2500ms;
  for (int sequence = 0; sequence < 200; ++sequence) {
    operators.origin().SetOriginFault(vesklive_test::kMount + "/seg" + std::to_string(sequence) + ".ts", slow);
  }
  AgentFolder folder("fallback-agent", operators.Deployment());
  RunningAgent agent(folder);
  ASSERT_TRUE(agent.Ready()) << vesklive_test::ReadText(folder.output());

  vesklive_test::HttpAnswer playlist;
  std::smatch name;
  static const std::regex kSegment(R"(\n(seg(\d+)\.ts)\n)");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        playlist = AgentGet(folder.port, "/fennlive/u1/main/p1/index.m3u8");
        return playlist.status == 200 && std::regex_search(playlist.body, name, kSegment);
      },
      60s))
      << playlist.status << " " << playlist.body;
  const std::string file = name[1];
  const uint32_t index = static_cast<uint32_t>(std::stoul(name[2]));

  auto segment = AgentGet(folder.port, "/fennlive/u1/main/p1/" + file, {}, 20000);
  ASSERT_EQ(segment.status, 200) << vesklive_test::ReadText(folder.output());
  ASSERT_FALSE(segment.body.empty());
  EXPECT_EQ(static_cast<uint8_t>(segment.body[0]), 0x47);

  // The buffer record of that download arrives at the log service.
  nlohmann::json record;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        for (const auto& document : operators.LogDocuments("agent_download")) {
          if (document.value("channel", "") == "u1_main_p1" && document.value("index", 0u) == index) {
            record = document;
            return true;
          }
        }
        return false;
      },
      30s))
      << vesklive_test::ReadText(folder.output());
  EXPECT_EQ(record.value("buffer", 0), 1);
  EXPECT_EQ(record.value("size", 0u), segment.body.size());
  EXPECT_GT(record.value("epoch_time", int64_t{0}), int64_t{0});

  EXPECT_EQ(agent.Stop(), 0) << vesklive_test::ReadText(folder.output());
}

}  // namespace
