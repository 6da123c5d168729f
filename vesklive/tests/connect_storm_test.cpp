// A connect storm against a playing agent's peer port: thousands of connections from one
// source and from many (127.x.y.z), closed at once, some after a few bytes of garbage or
// a half packet, while ffmpeg plays the stream through the agent. The agent's threads
// stay bounded, fresh connections are still accepted after it, and the player plays
// without a late segment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>

#include "swarm_run_process.h"

namespace {

using namespace std::chrono_literals;
using vesklive_test::AgentIn;
using testsupport::ProcessStatusNumber;
using vesklive_test::ReadText;

// A connection to `port` from `source`; -1 when it could not be made.
int ConnectFrom(const std::string& source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The engine's peer listening port, from the agent's engine log.
std::optional<uint16_t> PeerPortIn(const std::filesystem::path& dir) {
  static const std::regex line(R"(AcceptTask - listening port \S+ : (\d+))");
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    if (entry.path().extension() != ".log") continue;
    const std::string text = ReadText(entry.path());
    std::smatch match;
    if (std::regex_search(text, match, line)) return static_cast<uint16_t>(std::stoi(match[1]));
  }
  return std::nullopt;
}

TEST(ConnectStorm, ThousandsOfConnectsLeaveThreadsBoundedAndThePlayerPlaying) {
  vesklive_test::SwarmRun swarm({"--agents", "1", "--player", "ffmpeg", "--player-seconds", "50", "--duration",
                                 "150"});
  ASSERT_TRUE(swarm.started()) << "swarm_run is not built";
  auto http_port = swarm.WaitForAgentPort(1, 120s);
  ASSERT_TRUE(http_port) << swarm.console();
  std::optional<pid_t> pid;
  std::optional<uint16_t> peer_port;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        pid = AgentIn(swarm.agent_dir(1));
        peer_port = PeerPortIn(swarm.agent_dir(1));
        return pid && peer_port;
      },
      60s, 200ms))
      << swarm.console();
  const int64_t before = ProcessStatusNumber(*pid, "Threads");
  int64_t most = before;
  int made = 0;
  const std::string garbage = "GET / HTTP/1.1\r\n\r\n";
  const uint8_t half_header[6] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x40};
  for (int i = 0; i < 6000; ++i) {
    // Every other one from 127.0.0.1, the rest each from an address of its own.
    const std::string source =
        i % 2 == 0 ? "127.0.0.1" : "127.2." + std::to_string((i / 250) % 250) + "." + std::to_string(1 + i % 250);
    int fd = ConnectFrom(source, *peer_port);
    if (fd < 0) continue;
    ++made;
    if (i % 5 == 1) (void)send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    if (i % 5 == 2) (void)send(fd, half_header, sizeof half_header, MSG_NOSIGNAL);
    close(fd);
    if (i % 100 == 0) most = std::max(most, ProcessStatusNumber(*pid, "Threads"));
  }
  EXPECT_GT(made, 5000);
  // Before, every connection held a peer with two threads until the next release pass.
  EXPECT_LT(most, before + 60) << before << " threads before the storm";
  // Fresh connections are accepted and read after it: a garbage head is closed at once.
  int fd = ConnectFrom("127.0.0.3", *peer_port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(garbage.size()));
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte = 0;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "the agent neither closed nor answered";
  close(fd);

  auto report = swarm.WaitForReport(180s);
  ASSERT_TRUE(report.is_object()) << swarm.console();
  const auto& agent = report["agents"][0];
  EXPECT_EQ(agent["player_exit"], 0) << ReadText(swarm.agent_dir(1) / "player.log");
  EXPECT_EQ(agent["late_segments"], 0);
}

}  // namespace
