// The QVL swarm with misbehaving peers among the parents it offers: one slow, one silent
// after its first records, one with broken CRCs, one whose payloads lie under the source's
// CRC, and one flooding every agent's listener with connections. The agents take the
// parents, drop each once it misbehaves, close every flooding connection unanswered, and
// read only the server's bytes (each unit compared with the server's).
#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/qvl_swarm/qvl_swarm.h"

namespace testsupport::qvl_swarm {
namespace {

using namespace std::chrono_literals;

std::string Describe(QvlSwarm& swarm) {
  std::string text;
  for (const auto& line : swarm.Lines()) text += line + "\n";
  for (const auto& line : MisbehavingLines(swarm.Figures())) text += line + "\n";
  return text;
}

TEST(QvlSwarmMisbehaving, EveryMisbehavingPeerIsDroppedAndNoWrongByteIsRead) {
  QvlSwarmOptions options;
  options.agents = 2;
  options.viewer_program = FindViewerProgram(ExecutableDir());
  options.child_program = FindChildProgram(ExecutableDir());
  options.misbehaving_program = FindMisbehavingProgram(ExecutableDir());
  options.misbehaving = {"slow", "silent", "bad-crc", "lying-payload", "flood"};
  options.source = SwarmSource::kImitation;
  QvlSwarm swarm(options);
  std::string error;
  ASSERT_TRUE(swarm.Start(error)) << error;
  // Every parent dropped at least once, every agent flooded to the end, and the agents
  // reading on after it.
  auto settled = [&](const SwarmFigures& figures) {
    for (const auto& peer : figures.misbehaving) {
      if (peer.kind == "flood" ? !peer.flood_done || peer.flooded_agents < options.agents : peer.dropped < 1) {
        return false;
      }
    }
    for (const auto& agent : figures.agents) {
      if (!agent.running || agent.units < 1500) return false;
    }
    return true;
  };
  const bool done = swarm.RunUntil(settled, 420s);
  swarm.Stop();
  ASSERT_TRUE(done) << Describe(swarm);
  const SwarmFigures figures = swarm.Figures();
  for (const auto& peer : figures.misbehaving) {
    SCOPED_TRACE(peer.kind);
    if (peer.kind == "flood") {
      EXPECT_EQ(peer.answered, 0);
      EXPECT_GE(peer.closed, peer.opened);
    } else {
      EXPECT_TRUE(peer.ready) << peer.problem;
      EXPECT_GE(peer.misbehaved, peer.dropped);
      EXPECT_GE(peer.dropped, 1);
    }
  }
  // Every unit each agent read is the server's, checked one by one; a unit held up by a
  // misbehaving parent past the reader's patience is missing, never wrong.
  for (const auto& agent : figures.agents) {
    EXPECT_EQ(agent.runs, 1) << "agent " << agent.number;
    EXPECT_EQ(agent.duplicates, 0) << "agent " << agent.number;
    EXPECT_EQ(agent.sequence_errors, 0) << "agent " << agent.number;
    EXPECT_GE(agent.units_checked, agent.units) << "agent " << agent.number;
    EXPECT_EQ(agent.payload_ok, true) << "agent " << agent.number << ": " << agent.payload_problem;
  }
  std::cout << Describe(swarm);
}

}  // namespace
}  // namespace testsupport::qvl_swarm
