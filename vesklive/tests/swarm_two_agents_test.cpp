// Two agents on one stream, the second started clearly later: the second finds the first
// at the tracker and takes its segments from the first agent's pieces. Shown from the
// outside: the second agent's segment records at the log service carry bytes that came
// from its peer, and the origin's request log agrees with what the agents report.
#include <gtest/gtest.h>

#include "swarm_run_process.h"

namespace {

using namespace std::chrono_literals;

TEST(SwarmTwoAgents, TheLaterAgentTakesItsSegmentsFromTheFirst) {
  vesklive_test::SwarmRun swarm({"--agents", "2", "--stagger", "12", "--player", "ffmpeg", "--duration", "60"});
  ASSERT_TRUE(swarm.started()) << "swarm_run is not built";
  auto report = swarm.WaitForReport(240s);
  ASSERT_TRUE(report.is_object()) << swarm.console();
  const auto& first = report["agents"][0];
  const auto& second = report["agents"][1];
  for (const auto& agent : {first, second}) {
    EXPECT_EQ(agent["exit_status"], 0) << swarm.console();
    EXPECT_GE(agent["startup_ms"].get<int64_t>(), 0) << "the player never played: " << swarm.console();
  }
  // The first agent had nobody to ask: the origin gave it its segments.
  EXPECT_GT(first["origin_bytes"].get<uint64_t>(), 0u);
  const uint64_t peer = second["peer_bytes"].get<uint64_t>();
  const uint64_t origin = second["origin_bytes"].get<uint64_t>();
  EXPECT_GT(peer, 0u) << "no segment bytes reached the second agent from its peer: " << swarm.console();
  // Both agents poll the origin's playlist on their own, so the second still finds some
  // segments first; a fifth of its bytes from the peer is the generous floor.
  EXPECT_GE(peer * 5, peer + origin) << "the second agent took nearly everything from the origin: " << swarm.console();
  EXPECT_LE(second["late_segments"].get<uint64_t>(), 2u) << swarm.console();
  // What the agents say they took from the origin is what the origin served them (the
  // reports of the last seconds may be missing).
  const uint64_t reported = first["origin_bytes"].get<uint64_t>() + origin;
  const uint64_t served = report["origin_log"]["engine_bytes"].get<uint64_t>();
  EXPECT_LE(reported, served);
  EXPECT_GE(reported * 10, served * 7) << swarm.console();
}

}  // namespace
