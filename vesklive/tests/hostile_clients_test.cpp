// A hostile local program against a playing agent: 200 slow connections that send a
// byte every 5 s for 60 s, and requests with endless lines, bodies and range sets,
// beside ffmpeg playing the stream through the agent. The player must not stall (its
// recording has no hole), every oversized request is refused while it is still being
// sent, and the agent's memory stays within a few MB of what it held before them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "swarm_run_process.h"
#include "testing/sanitizer.h"

namespace {

using namespace std::chrono_literals;
using vesklive_test::AgentIn;
using testsupport::ProcessStatusNumber;
using vesklive_test::ReadText;

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

struct Refusal {
  size_t sent = 0;
  std::string reply;  // what the agent wrote before it closed
};

// Sends `start`, then `filler` over and over up to `total` bytes, and reads what the
// agent answers once it stops taking them.
Refusal SendOversized(uint16_t port, const std::string& start, const std::string& filler, size_t total) {
  Refusal result;
  int fd = Connect(port);
  if (fd < 0) return result;
  auto sent = send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  if (sent > 0) result.sent += static_cast<size_t>(sent);
  while (result.sent < total) {
    sent = send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    result.sent += static_cast<size_t>(sent);
  }
  char buffer[512];
  ssize_t got = recv(fd, buffer, sizeof buffer, 0);
  if (got > 0) result.reply.assign(buffer, static_cast<size_t>(got));
  close(fd);
  return result;
}

TEST(HostileLocalClients, SlowConnectionsAndOversizedRequestsBesideAPlayingFfmpeg) {
  // Under AddressSanitizer freed blocks stay resident in its quarantine: without it the
  // agent's resident size is its own.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0").c_str(), 1);
  vesklive_test::SwarmRun swarm({"--agents", "1", "--player", "ffmpeg", "--record", "--player-seconds", "75",
                                 "--duration", "180"});
  ASSERT_TRUE(swarm.started()) << "swarm_run is not built";
  auto port = swarm.WaitForAgentPort(1, 120s);
  ASSERT_TRUE(port) << swarm.console();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
  const std::string playlist = "/fennlive/u1/main/p1/index.m3u8";

  // Playing: the agent answers the playlist, and its memory has settled a little.
  httplib::Client agent("127.0.0.1", *port);
  agent.set_read_timeout(10s);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto answer = agent.Get(playlist);
        return answer && answer->status == 200;
      },
      60s, 500ms));
  std::optional<pid_t> pid = AgentIn(swarm.agent_dir(1));
  ASSERT_TRUE(pid);
  const int64_t start_kib = ProcessStatusNumber(*pid, "VmRSS");

  // 200 slow connections for 60 s; one that the agent ends is opened again.
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread slow([&] {
    std::vector<int> fds(200, -1);
    const std::string head = "GET " + playlist + " HTTP/1.1\r\n" + host + "X-Slow: ";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!stop && std::chrono::steady_clock::now() < end) {
      for (int& fd : fds) {
        if (fd >= 0 && send(fd, "a", 1, MSG_NOSIGNAL) == 1) continue;
        if (fd >= 0) {
          close(fd);
          ++reopened;
        }
        fd = Connect(*port);
        if (fd >= 0) send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      }
      for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  });

  // Once the slow connections hold their share of the server's workers (threads the
  // server bounds), the oversized requests must add no more than a few MB.
  std::this_thread::sleep_for(10s);
  const int64_t before_kib = ProcessStatusNumber(*pid, "VmRSS");

  // Beside them, oversized requests, four of each at once, while the player plays.
  struct Case {
    const char* name;
    std::string start;
    std::string filler;
    const char* status;  // of the reply, when the agent could write one before closing
  };
  std::string many_ranges = "bytes=0-0";
  for (int i = 1; i < 600; ++i) many_ranges += ",0-0";
  const std::vector<Case> cases = {
      {"endless request line", "GET /", std::string(1 << 16, 'a'), "HTTP/1.1 431"},
      {"endless header line", "GET " + playlist + " HTTP/1.1\r\n" + host + "X-Long: ", std::string(1 << 16, 'b'),
       "HTTP/1.1 431"},
      {"endless header block", "GET " + playlist + " HTTP/1.1\r\n" + host,
       [] {
         std::string lines;
         while (lines.size() < (1 << 16)) lines += "X-Many: 0123456789\r\n";
         return lines;
       }(),
       "HTTP/1.1 431"},
      {"body", "POST " + playlist + " HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n",
       std::string(1 << 16, 'c'), "HTTP/1.1 413"},
      {"range set of 2,700 parts", "GET " + playlist + " HTTP/1.1\r\n" + host + "Range: bytes=0-0",
       [] {
         std::string parts;
         for (int i = 0; i < 2700; ++i) parts += ",0-0";
         return parts + "\r\n\r\n";
       }(),
       "HTTP/1.1 431"},
  };
  constexpr size_t kTotal = size_t{256} << 20;
  for (const Case& c : cases) {
    std::vector<std::future<Refusal>> runs;
    for (int i = 0; i < 4; ++i) {
      runs.push_back(std::async(std::launch::async, [&] { return SendOversized(*port, c.start, c.filler, kTotal); }));
    }
    for (auto& run : runs) {
      Refusal refusal = run.get();
      // What the sockets' buffers take besides what the agent reads: far from the 256 MiB.
      EXPECT_LT(refusal.sent, size_t{16} << 20) << c.name << ": the agent kept reading";
      if (!refusal.reply.empty()) {
        EXPECT_EQ(refusal.reply.rfind(c.status, 0), 0u) << c.name << ": " << refusal.reply;
      }
    }
  }
  // A range set within the line bound but over the cap is refused whole.
  // The slow connections still fill the per-client cap, so a connection of ours may be
  // the one the agent ends to make room: ask again then.
  httplib::Result ranges = agent.Get(playlist, {{"Range", many_ranges}});
  for (int attempt = 1; attempt < 5 && !ranges; ++attempt) ranges = agent.Get(playlist, {{"Range", many_ranges}});
  EXPECT_TRUE(ranges) << httplib::to_string(ranges.error());
  if (ranges) {
    EXPECT_EQ(ranges->status, 416);
  }
  const int64_t after_kib = ProcessStatusNumber(*pid, "VmRSS");

  slow.join();
  EXPECT_GT(reopened, 0) << "the agent never ended a slow connection";
  std::printf(
      "agent memory: %lld KiB playing, %lld KiB with the slow connections, %lld KiB after the oversized requests; "
      "%d slow connections reopened\n",
      static_cast<long long>(start_kib), static_cast<long long>(before_kib), static_cast<long long>(after_kib),
      reopened.load());
  // Before the bounds, these requests held from 350 MB to 1.7 GB; the margin covers what
  // the stream itself adds meanwhile. Under ThreadSanitizer the shadow of that memory,
  // about four times its size, counts in the agent's resident size too.
  const int64_t margin_kib = (testsupport::kUnderThreadSanitizer ? 4 : 1) * 16 * 1024;
  EXPECT_LT(after_kib - before_kib, margin_kib) << "the agent held what it was sent";

  auto report = swarm.WaitForReport(180s);
  ASSERT_TRUE(report.is_object()) << swarm.console();
  const auto& a1 = report["agents"][0];
  EXPECT_EQ(a1["player_exit"], 0) << ReadText(swarm.agent_dir(1) / "player.log");
  EXPECT_EQ(a1["late_segments"], 0);

  // No stall: the recording runs the whole time without a hole.
  auto recording = swarm.agent_dir(1) / "player.ts";
  auto scratch = swarm.work().parent_path();
  auto probe = testsupport::ChildProcess::Start({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "packet=pts_time", "-of", "csv=p=0", recording.string()},
                                                {}, scratch / "packets.log");
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->Wait(120s), 0);
  std::istringstream times(ReadText(scratch / "packets.log"));
  std::vector<double> pts;
  for (std::string line; std::getline(times, line);) {
    if (!line.empty() && line != "N/A") pts.push_back(std::stod(line));
  }
  ASSERT_GE(pts.size(), 25u * 60u);
  std::sort(pts.begin(), pts.end());
  EXPECT_GE(pts.back() - pts.front(), 70.0);
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_LT(pts[i] - pts[i - 1], 0.2) << "gap at " << pts[i - 1];
}

}  // namespace
