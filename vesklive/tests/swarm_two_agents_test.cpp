// Two agents on one stream, the second started clearly later: they find each other at
// the tracker and share the stream's segments. Which of them ends up feeding the other
// follows from their waits and is no promise; what is promised, and shown from the
// outside here: segment bytes cross between the agents (their records at the log
// service), the origin serves each segment about once (its own request log), no
// segment is late, and what the agents report taking from the origin is what it served.
#include <gtest/gtest.h>

#include "swarm_run_process.h"

namespace {

using namespace std::chrono_literals;

TEST(SwarmTwoAgents, TheAgentsShareTheSegmentsAndTheOriginServesEachAboutOnce) {
  // The agents wait up to 8 s for their engine's segment: a loaded machine may take more
  // than the operator's 1 s for an agent's first segments, and a segment the engine
  // missed would then be the agent's own origin fetch, counted late.
  vesklive_test::SwarmRun swarm(
      {"--agents", "2", "--stagger", "12", "--player", "ffmpeg", "--duration", "60", "--segment-timeout", "8"});
  ASSERT_TRUE(swarm.started()) << "swarm_run is not built";
  auto report = swarm.WaitForReport(240s);
  ASSERT_TRUE(report.is_object()) << swarm.console();
  uint64_t peer = 0, reported_origin = 0, late = 0;
  for (const auto& agent : report["agents"]) {
    EXPECT_EQ(agent["exit_status"], 0) << swarm.console();
    EXPECT_GE(agent["startup_ms"].get<int64_t>(), 0) << "the player never played: " << swarm.console();
    peer += agent["peer_bytes"].get<uint64_t>();
    reported_origin += agent["origin_bytes"].get<uint64_t>();
    late += agent["late_segments"].get<uint64_t>();
  }
  // With two agents at most half of all bytes can come from a peer; a fifth is the floor
  // (each agent still takes the segments it joins with from the origin).
  EXPECT_GT(peer, 0u) << "no segment bytes crossed between the agents: " << swarm.console();
  EXPECT_GE(peer * 5, peer + reported_origin) << "the agents took nearly everything from the origin: " << swarm.console();
  // The engines' origin bytes over the sizes of the segments they fetched: each once, and
  // the few that both took while the second joined.
  const auto& origin_log = report["origin_log"];
  EXPECT_GT(origin_log["engine_names"].get<uint64_t>(), 0u);
  EXPECT_LE(origin_log["served_per_segment"].get<double>(), 1.5) << swarm.console();
  EXPECT_EQ(late, 0u) << swarm.console();
  // What the agents say they took from the origin is what the origin served them.
  const uint64_t served = origin_log["engine_bytes"].get<uint64_t>();
  EXPECT_LE(reported_origin, served);
  EXPECT_GE(reported_origin * 10, served * 7) << swarm.console();
}

}  // namespace
