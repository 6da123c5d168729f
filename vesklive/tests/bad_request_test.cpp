// Requests a player should not send reach the running agent: each gets a clear status
// and the agent goes on serving the stream to everyone else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "agent_operators.h"

namespace {

using namespace std::chrono_literals;
using vesklive_test::AgentFolder;
using vesklive_test::AgentGet;
using vesklive_test::AgentOperators;
using vesklive_test::RunningAgent;

const std::string kPlaylist = "/fennlive/u1/main/p1/index.m3u8";

// Asks for `target`, reads the first bytes of the answer and hangs up.
bool HangUpMidAnswer(uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char some[512];
  ok = ok && ::recv(fd, some, sizeof some, 0) > 0;
  // Reset rather than a polite close: the player is gone.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  return ok;
}

std::vector<std::string> SegmentNames(const std::string& playlist) {
  std::vector<std::string> names;
  static const std::regex kName(R"(^(seg\d+\.ts)$)");
  std::istringstream lines(playlist);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, kName)) names.push_back(match[1]);
  }
  return names;
}

TEST(BadRequest, ClearStatusesAndTheAgentServesOn) {
  testsupport::TempDir dir("bad-request");
  AgentOperators operators;
  std::string error;
  ASSERT_TRUE(operators.Start(dir, {{"meta_timeout", 1000}, {"segment_timeout", 1000}}, error)) << error;
  AgentFolder folder("bad-request-agent", operators.Deployment());
  RunningAgent agent(folder);
  ASSERT_TRUE(agent.Ready()) << vesklive_test::ReadText(folder.output());
  const uint16_t port = folder.port;

  // The stream plays.
  vesklive_test::HttpAnswer playlist;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        playlist = AgentGet(port, kPlaylist);
        return playlist.status == 200 && !SegmentNames(playlist.body).empty();
      },
      60s))
      << playlist.status << " " << playlist.body;
  const std::string segment = "/fennlive/u1/main/p1/" + SegmentNames(playlist.body).front();

  struct Case {
    std::string target;
    std::string host;  // empty: the agent's own
    long status;
  } cases[] = {
      {"/nothing/here", "", 404},
      {"/", "", 404},
      {"/fennlive/u1/main/p1/index.mpd", "", 404},
      {kPlaylist, "evil.example", 403},
      {kPlaylist, "127.0.0.1.evil.example:" + std::to_string(port), 403},
      {kPlaylist, "localhost:1", 403},
      {segment, "attacker.test", 403},
      {"/fennlive/u$1/main/p1/index.m3u8", "", 400},
      {"/fennlive/u1/ma%20in/p1/index.m3u8", "", 400},
      {"/fennlive/u1/main/index.m3u8", "", 400},
      {"/fennlive/u1/main/p1/..%2F..%2Fetc/passwd.ts", "", 400},
      {"/fennlive/u1/main/p1/%2e%2e/x.ts", "", 400},
      {"/fennlive/" + std::string(100, 'a') + "/main/p1/index.m3u8", "", 400},
      {"/fennlive/u1/main/p1/seg999999.ts", "", 404},
  };
  for (const auto& c : cases) {
    auto answer = AgentGet(port, c.target, c.host);
    EXPECT_EQ(answer.status, c.status) << c.target << " Host " << c.host << ": " << answer.body;
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(HangUpMidAnswer(port, segment)) << i;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(HangUpMidAnswer(port, kPlaylist)) << i;

  // Everyone else is still served, and the stream is still the origin's.
  auto again = AgentGet(port, kPlaylist);
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("#EXTM3U"), std::string::npos) << again.body;
  // The first segment may have left the live window on a slow machine: take the newest.
  const auto names = SegmentNames(again.body);
  ASSERT_FALSE(names.empty()) << again.body;
  auto bytes = AgentGet(port, "/fennlive/u1/main/p1/" + names.back());
  EXPECT_EQ(bytes.status, 200);
  ASSERT_FALSE(bytes.body.empty());
  EXPECT_EQ(static_cast<uint8_t>(bytes.body[0]), 0x47);  // an MPEG-TS packet
  EXPECT_EQ(AgentGet(port, "/isstart").status, 200);

  EXPECT_EQ(agent.Stop(), 0) << vesklive_test::ReadText(folder.output());
}

}  // namespace
