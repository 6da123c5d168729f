// The QVL swarm on loopback: viewer hosts in processes of their own take part of the
// stream from each other, read every unit once, and read the bytes a broadcaster host
// cast through the server; under churn (one agent killed and started again, one stopped
// and continued) the others' readers miss nothing. The imitation's own media still serves
// a swarm. A server tuned for quick joins tells every newcomer not to wait for its
// candidates.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/process.h"
#include "testing/qvl_swarm/qvl_swarm.h"

namespace testsupport::qvl_swarm {
namespace {

using namespace std::chrono_literals;

QvlSwarmOptions Options(int agents) {
  QvlSwarmOptions options;
  options.agents = agents;
  options.viewer_program = FindViewerProgram(ExecutableDir());
  options.child_program = FindChildProgram(ExecutableDir());
  return options;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Describe(QvlSwarm& swarm) {
  std::string text;
  for (const auto& line : swarm.Lines()) text += line + "\n";
  return text;
}

// Every agent has read `units` units since its current run started.
auto AllRead(int64_t units) {
  return [units](const SwarmFigures& figures) {
    for (const auto& agent : figures.agents) {
      if (!agent.running || agent.units < units) return false;
    }
    return true;
  };
}

void ExpectWhole(const AgentFigures& agent) {
  EXPECT_EQ(agent.gaps, 0) << "agent " << agent.number;
  EXPECT_EQ(agent.duplicates, 0) << "agent " << agent.number;
  EXPECT_EQ(agent.sequence_errors, 0) << "agent " << agent.number;
  EXPECT_EQ(agent.payload_ok, true) << "agent " << agent.number << ": " << agent.payload_problem;
}

TEST(QvlSwarm, PeersCarryAShareAndEveryReaderGetsTheServersBytesWhole) {
  QvlSwarm swarm(Options(3));
  std::string error;
  ASSERT_TRUE(swarm.Start(error)) << error;
  // About 30 s of the stream (72 units a second) on the last agent, and until the first
  // agent's children have got a whole MiB, the unit of its children status (a loaded
  // machine's swarm shares less in those 30 s).
  const auto read_and_shared = [all_read = AllRead(2000)](const SwarmFigures& figures) {
    return all_read(figures) && !figures.agents.empty() && figures.agents[0].sent_bytes > 0;
  };
  ASSERT_TRUE(swarm.RunUntil(read_and_shared, 300s)) << Describe(swarm);
  swarm.Stop();
  SwarmFigures figures = swarm.Figures();
  for (const auto& agent : figures.agents) ExpectWhole(agent);
  // The agents after the first took part of the stream from a peer.
  for (size_t i = 1; i < figures.agents.size(); ++i) {
    EXPECT_GT(figures.agents[i].peer_bytes, figures.agents[i].server_bytes / 4) << Describe(swarm);
  }
  EXPECT_GT(figures.agents[0].sent_bytes, 0) << Describe(swarm);
  // What they read is the caster's: its own tally of what it wrote equals what the server
  // received from it, and each reader's span (checked by CRC above) lies within that.
  EXPECT_EQ(figures.source.kind, SwarmSource::kBroadcaster);
  EXPECT_EQ(figures.source.written_ok, true) << figures.source.written_problem;
  for (const auto& agent : figures.agents) {
    EXPECT_GE(agent.first_sequence, 1) << "agent " << agent.number;
    EXPECT_LE(agent.last_sequence, figures.source.units) << "agent " << agent.number;
  }
}

TEST(QvlSwarm, TheImitationsOwnMediaStillServesASwarm) {
  QvlSwarmOptions options = Options(2);
  options.source = SwarmSource::kImitation;
  options.parent_hold = 10s;
  QvlSwarm swarm(options);
  std::string error;
  ASSERT_TRUE(swarm.Start(error)) << error;
  ASSERT_TRUE(swarm.RunUntil(AllRead(500), 300s)) << Describe(swarm);
  swarm.Stop();
  SwarmFigures figures = swarm.Figures();
  EXPECT_EQ(figures.source.kind, SwarmSource::kImitation);
  for (const auto& agent : figures.agents) ExpectWhole(agent);
  // The server numbers its viewers as they come: consecutive sessions differ in parity,
  // which decides whom its push modulus moves off the server.
  EXPECT_EQ(figures.agents[1].session, figures.agents[0].session + 1);
}

// The first agent's network changes 5 s into its run, which clears its bandwidth figures:
// it measures the new network while its channel is open and, within a minute, the agent
// that joins after it reads from it.
TEST(QvlSwarm, ANodeWhoseNetworkChangesMeasuresAgainAndIsAParentAgain) {
  QvlSwarmOptions options = Options(2);
  options.source = SwarmSource::kImitation;
  options.parent_hold = 10s;
  constexpr auto kChangeAfter = 5s;
  options.agent_options[1] = {"netmode=1@" + std::to_string(kChangeAfter.count())};
  QvlSwarm swarm(options);
  std::string error;
  ASSERT_TRUE(swarm.Start(error)) << error;
  const auto reads_from_first = [](const SwarmFigures& figures) {
    const auto& first = figures.agents[0];
    return first.port != 0 && first.running &&
           figures.agents[1].parents.find(first.address + ":" + std::to_string(first.port)) != std::string::npos;
  };
  ASSERT_TRUE(swarm.RunUntil([](const SwarmFigures& figures) { return figures.agents[0].started_ms >= 0; }, 120s))
      << Describe(swarm);
  const int64_t changed_ms = swarm.Figures().agents[0].started_ms + 1000 * kChangeAfter.count();
  ASSERT_TRUE(swarm.RunUntil(reads_from_first, 180s)) << Describe(swarm);
  const SwarmFigures figures = swarm.Figures();
  EXPECT_LE(figures.elapsed_ms - changed_ms, 60000) << Describe(swarm);
  swarm.Stop();
  for (const auto& agent : swarm.Figures().agents) ExpectWhole(agent);
}

// A server tuned for quick joins: every peer list carries the attribute that tells a
// newcomer not to wait for its candidates, and each agent's engine reads it, also the
// newcomer offered the first agent as a peer.
TEST(QvlSwarm, AQuickJoinServersPeerListsTellEveryNewcomerNotToWait) {
  QvlSwarmOptions options = Options(2);
  options.source = SwarmSource::kImitation;
  options.parent_hold = 10s;
  options.quick_join = true;
  QvlSwarm swarm(options);
  std::string error;
  ASSERT_TRUE(swarm.Start(error)) << error;
  ASSERT_TRUE(swarm.RunUntil(AllRead(100), 300s)) << Describe(swarm);
  swarm.Stop();
  const SwarmFigures figures = swarm.Figures();
  for (const auto& agent : figures.agents) {
    ExpectWhole(agent);
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(agent.dir)) {
      if (entry.path().filename().string().rfind("peloqvl_", 0) == 0) log += ReadFile(entry.path());
    }
    EXPECT_NE(log.find("list_attr=00000001"), std::string::npos) << "agent " << agent.number;
    if (agent.number == 2) {
      EXPECT_NE(log.find("peer=" + std::to_string(figures.agents[0].session) + "@[" + figures.agents[0].address),
                std::string::npos);
    }
  }
}

TEST(QvlSwarm, UnderChurnTheOthersReadersMissNothing) {
  QvlSwarmOptions options = Options(4);
  // Agent 3 killed and started again, agent 4 stopped for 15 s, both once they serve.
  options.churn.push_back({ChurnEvent::Kind::kKill, 3, 45s, 5s});
  options.churn.push_back({ChurnEvent::Kind::kStop, 4, 40s, 15s});
  QvlSwarm swarm(options);
  std::string error;
  ASSERT_TRUE(swarm.Start(error)) << error;
  // Both churned agents back, and everyone read on for a while after.
  auto settled = [](const SwarmFigures& figures) {
    const auto& killed = figures.agents[2];
    const auto& frozen = figures.agents[3];
    return killed.runs == 2 && killed.running && killed.units > 1500 && frozen.running && !frozen.stopped &&
           figures.agents[0].units > 6000;
  };
  ASSERT_TRUE(swarm.RunUntil(settled, 400s)) << Describe(swarm);
  swarm.Stop();
  SwarmFigures figures = swarm.Figures();
  ExpectWhole(figures.agents[0]);
  ExpectWhole(figures.agents[1]);
  // The restarted agent's new run reads whole too.
  ExpectWhole(figures.agents[2]);
  EXPECT_EQ(figures.agents[2].earlier_payload_wrong, false);
  EXPECT_EQ(figures.source.written_ok, true) << figures.source.written_problem;
  std::cout << Describe(swarm);
}

}  // namespace
}  // namespace testsupport::qvl_swarm
