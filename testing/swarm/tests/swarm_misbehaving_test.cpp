// The VESK swarm with misbehaving peers that the tracker lists beside the agents: one
// slow, one silent after its handshake, one that serves bytes of its own, and one that
// floods every agent's peer port with connections; then three polluters: one that passes
// another real file of the origin off as the next segments, one that forges a few bytes
// of each segment under its true size, and one that sends pieces nobody asked it for.
// The agents connect to each, drop it once it misbehaves (the last one's pieces are not
// taken), close every flooding connection, ban no honest agent, and serve their player
// only the origin's bytes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "testing/process.h"
#include "testing/swarm/agent_folder.h"
#include "testing/swarm/live_encoder.h"
#include "testing/swarm/swarm.h"

namespace testsupport::swarm {
namespace {

using namespace std::chrono_literals;

// A player that reads an agent's playlist and every segment it lists, once each, and
// compares each segment with the origin's file of that name.
class CheckingPlayer {
 public:
  CheckingPlayer(const AgentStatus& agent, std::filesystem::path media) : agent_(agent), media_(std::move(media)) {}

  void Read() {
    if (!agent_.answering) return;
    httplib::Client client("127.0.0.1", agent_.port);
    client.set_connection_timeout(2s);
    client.set_read_timeout(20s);
    const std::string base = agent_.playlist_url.substr(agent_.playlist_url.find("/fennlive/"));
    auto playlist = client.Get(base);
    if (!playlist || playlist->status != 200) return;
    const std::string folder = base.substr(0, base.rfind('/') + 1);
    for (const std::string& name : ListedSegments(playlist->body)) {
      if (read_.count(name) != 0 || name.find('/') != std::string::npos) continue;
      auto segment = client.Get(folder + name);
      if (!segment || segment->status != 200) continue;
      read_.insert(name);
      if (segment->body != ReadText(media_ / name)) wrong_.insert(name);
    }
  }

  size_t read() const { return read_.size(); }
  const std::set<std::string>& wrong() const { return wrong_; }

 private:
  const AgentStatus& agent_;
  const std::filesystem::path media_;
  std::set<std::string> read_;
  std::set<std::string> wrong_;
};

std::string Describe(const Swarm& swarm) {
  std::string text;
  for (const auto& line : swarm.Lines()) text += line + "\n";
  for (const auto& line : swarm.MisbehavingLines()) text += line + "\n";
  return text;
}

// The peer ids an agent banned, from the "Peer (<id>) banned" lines of its logs.
std::set<std::string> BannedBy(const AgentStatus& agent) {
  std::set<std::string> banned;
  std::error_code failed;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(agent.dir, failed)) {
    if (entry.path().extension() != ".log") continue;
    const std::string text = ReadText(entry.path());
    for (size_t at = text.find("Peer ("); at != std::string::npos; at = text.find("Peer (", at + 1)) {
      const size_t close = text.find(") banned", at);
      const size_t line_end = text.find('\n', at);
      if (close != std::string::npos && close < line_end) banned.insert(text.substr(at + 6, close - at - 6));
    }
  }
  return banned;
}

// A kind whose misbehaviour the agents answer by dropping it; the pieces of one that
// sends them unasked are simply not taken.
bool Dropped(const std::string& kind) { return kind != "unrequested"; }

void RunAgainst(const std::vector<std::string>& kinds) {
  SwarmOptions options;
  options.agents = 2;
  options.player = "none";
  options.agent_program = FindAgentProgram(ExecutableDir());
  options.child_program = FindChildProgram(ExecutableDir());
  options.misbehaving_program = FindMisbehavingProgram(ExecutableDir());
  options.misbehaving = kinds;
  Swarm swarm(options);
  std::string error;
  ASSERT_TRUE(swarm.Start(error)) << error;
  std::vector<std::unique_ptr<CheckingPlayer>> players;
  for (const auto& agent : swarm.agents()) {
    players.push_back(std::make_unique<CheckingPlayer>(agent, swarm.media_dir()));
  }

  // Each listening peer dropped by some agent, each agent's flood closed to the end, and
  // the players a few segments on after that.
  auto settled = [&] {
    for (const auto& peer : swarm.misbehaving()) {
      if (peer.kind == "flood") {
        if (!peer.flood_done || peer.flooded_agents < options.agents) return false;
      } else if (Dropped(peer.kind) ? peer.dropped < 1 : peer.misbehaved < options.agents) {
        return false;
      }
    }
    return true;
  };
  std::optional<size_t> segments_then;
  const auto give_up = std::chrono::steady_clock::now() + 300s;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < give_up) {
    swarm.Step();
    swarm.TakeEvents();
    for (auto& player : players) player->Read();
    size_t fewest = SIZE_MAX;
    for (auto& player : players) fewest = std::min(fewest, player->read());
    if (!segments_then && settled()) segments_then = fewest;
    done = segments_then && fewest >= *segments_then + 3;
    std::this_thread::sleep_for(200ms);
  }
  swarm.Stop();
  ASSERT_TRUE(done) << Describe(swarm);
  EXPECT_TRUE(swarm.Failures().empty()) << Describe(swarm);
  for (const auto& peer : swarm.misbehaving()) {
    SCOPED_TRACE(peer.kind);
    EXPECT_TRUE(peer.problem.empty()) << peer.problem;
    if (peer.kind == "flood") {
      EXPECT_EQ(peer.closed, peer.opened);
    } else if (Dropped(peer.kind)) {
      EXPECT_GE(peer.misbehaved, peer.dropped);
      EXPECT_GE(peer.dropped, 1);
    } else {
      EXPECT_GE(peer.misbehaved, options.agents);
    }
  }
  for (const auto& agent : swarm.agents())
    for (const std::string& banned : BannedBy(agent))
      EXPECT_EQ(banned.rfind("misbehaving", 0), 0u) << "agent " << agent.number << " banned " << banned;
  for (size_t i = 0; i < players.size(); ++i) {
    EXPECT_GT(players[i]->read(), 0u) << "agent " << i + 1;
    EXPECT_TRUE(players[i]->wrong().empty()) << "agent " << i + 1 << " served " << players[i]->wrong().size()
                                             << " segments that are not the origin's, first "
                                             << (players[i]->wrong().empty() ? "" : *players[i]->wrong().begin());
  }
  std::cout << Describe(swarm);
  for (size_t i = 0; i < players.size(); ++i) {
    std::cout << "player " << i + 1 << " read " << players[i]->read() << " segments\n";
  }
}

TEST(SwarmMisbehaving, EveryMisbehavingPeerIsDroppedAndPlayersReadOnlyTheOriginsBytes) {
  RunAgainst({"slow", "silent", "corrupt", "flood"});
}

TEST(SwarmMisbehaving, PollutersGetNoWrongByteToAPlayerAndNoHonestAgentBanned) {
  RunAgainst({"other_file", "partial", "unrequested"});
}

}  // namespace
}  // namespace testsupport::swarm
