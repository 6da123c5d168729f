// The agent's loopback server answering a 2 MiB segment under wrk, beside nginx serving
// the same file on loopback in the same run, with keep-alive connections and with a new
// connection per request. Prints requests per second of both and their ratios (agent /
// nginx; the goal is 1 or more in both forms) and the agent's keep-alive / new-connection
// ratio. Needs wrk and nginx; arguments: [seconds per run] [connections].
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "bench_goal.h"
#include "coordinator/coordinator.h"
#include "server/http_server.h"
#include "testing/process.h"
#include "wrk_reference.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

constexpr size_t kSegmentSize = 2 << 20;
const char kSegmentPath[] = "/fennlive/u1/main/p1/seg1.ts";

// A stream whose every segment is the same bytes, as an engine holding it would give.
class FixedCoordinator : public vesk::Coordinator {
 public:
  explicit FixedCoordinator(const std::string& segment) : segment_(segment) {}
  void OnResponse(std::string_view) override {}
  void OnFailed() override {}
  void SetLocation(std::string, std::string) override {}
  vesk::PlaylistResult GetPlaylist() override { return {"#EXTM3U\n", std::nullopt}; }
  std::string GetChunk(std::string_view) override { return segment_; }
  bool IsExpired() const override { return false; }

 private:
  const std::string& segment_;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 8;
  testsupport::TempDir dir("loopback-bench");
  std::string segment(kSegmentSize, '\0');
  for (size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<char>(i * 131 + 17);
  bench_support::PlaceFile(dir.path(), kSegmentPath, segment);

  // The exchange log is written as in production, to a sink that costs no terminal.
  std::ofstream sink("/dev/null");
  vesk::HttpServerOptions options;
  options.port = testsupport::FreeLoopbackPort();
  options.exchange_log = &sink;
  vesk::CHTTPServer server([&](const vesk::StreamPath&) { return std::make_shared<FixedCoordinator>(segment); },
                           options);
  server.Initialize();
  if (!testsupport::WaitUntil([&] { return server.listening(); }, 10s)) {
    std::fprintf(stderr, "the loopback server did not start\n");
    return 1;
  }
  vesk::StreamPath path;
  path.key = "u1_main_p1";
  server.AddCoordinator(path);

  uint16_t nginx_port = testsupport::FreeLoopbackPort();
  const auto nginx = bench_support::Nginx::Start(dir.path(), nginx_port);
  if (!nginx) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  struct Row {
    const char* name;
    bool keep_alive;
  } rows[] = {{"keep-alive", true}, {"new connection", false}};
  double agent_rates[2] = {0, 0};
  std::printf("2 MiB segment, %d connections, %d s per run\n", connections, seconds);
  for (int i = 0; i < 2; ++i) {
    auto agent = bench_support::Wrk(dir.path(), server.port(), kSegmentPath, rows[i].keep_alive, seconds, connections);
    auto reference = bench_support::Wrk(dir.path(), nginx_port, kSegmentPath, rows[i].keep_alive, seconds, connections);
    if (!agent || !reference) {
      std::fprintf(stderr, "wrk failed (%s)\n", rows[i].name);
      return 1;
    }
    agent_rates[i] = *agent;
    const double ratio = *agent / *reference;
    std::printf("%-15s loopback server %10.1f req/s   nginx %10.1f req/s   ratio %.2f (goal >= 1)\n",
                rows[i].name, *agent, *reference, ratio);
    bench_goal::Print(rows[i].keep_alive ? "loopback_server_bench:keep-alive/nginx"
                                         : "loopback_server_bench:new-connection/nginx",
                      ratio, ">=1", ratio >= 1);
  }
  std::printf("loopback server keep-alive / new connection: %.2f\n", agent_rates[0] / agent_rates[1]);
  server.Release();
  return 0;
}
