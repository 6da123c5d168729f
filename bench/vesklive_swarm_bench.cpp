// The main job's swarm for a fixed time: six agents, one after another, a player on
// each (testing/swarm, program swarm_run). Prints the peer share of segment bytes
// against its ceiling 1 - 1/N (every agent but one could take everything from peers),
// the late segments (served by an agent's direct path because the engine had nothing in
// time), and each player's start-up against a fresh direct fetch of the playlist and
// its first segment from the origin, measured just before in the same run.
//   vesklive_swarm_bench [seconds (default 90)] [agents (default 6)]
// Goals: at least 85% of the ceiling, no late segment, start-up within the origin fetch
// plus one second.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/process.h"

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 90;
  const int agents = argc > 2 ? std::atoi(argv[2]) : 6;
  if (seconds < 20 || agents < 2) {
    std::fprintf(stderr, "usage: vesklive_swarm_bench [seconds >= 20] [agents >= 2]\n");
    return 2;
  }
  auto program = testsupport::ExecutableDir().parent_path() / "testing" / "swarm" / "swarm_run";
  testsupport::TempDir dir("swarm-bench");
  auto report_file = dir.path() / "report.json";
  auto swarm = testsupport::ChildProcess::Start(
      {program.string(), "--agents", std::to_string(agents), "--duration", std::to_string(seconds), "--stagger", "3",
       "--player", "ffmpeg", "--quiet", "--report", report_file.string()},
      {}, dir.path() / "console.log");
  if (!swarm || swarm->Wait(std::chrono::seconds(seconds + 300)) != 0) {
    std::ifstream console(dir.path() / "console.log");
    std::stringstream text;
    text << console.rdbuf();
    std::fprintf(stderr, "swarm_run failed:\n%s\n", text.str().c_str());
    return 1;
  }
  std::ifstream in(report_file);
  auto report = nlohmann::json::parse(in, nullptr, false);
  if (!report.is_object()) return 1;

  const double share = report["peer_share"].get<double>();
  const double ceiling = report["peer_share_ceiling"].get<double>();
  std::printf("swarm of %d agents for %d s\n", agents, seconds);
  std::printf("peer share          %6.1f%%  ceiling %6.1f%%  ratio %.2f (goal >= 0.85)\n", 100 * share, 100 * ceiling,
              ceiling > 0 ? share / ceiling : 0.0);
  std::printf("late segments       %llu (goal 0)\n",
              static_cast<unsigned long long>(report["late_segments"].get<uint64_t>()));
  // The start-up goal is a margin over the direct fetch, so the margin is what is shown.
  std::printf("%-6s %12s %12s %8s %10s %6s %10s %10s\n", "agent", "start-up ms", "origin ms", "ratio", "margin ms",
              "late", "peer MB", "origin MB");
  for (const auto& agent : report["agents"]) {
    const double startup = static_cast<double>(agent["startup_ms"].get<int64_t>());
    const double origin = static_cast<double>(agent["origin_fetch_ms"].get<int64_t>());
    std::printf("%-6s %12.0f %12.0f %8.2f %10.0f %6llu %10.2f %10.2f%s\n", agent["user"].get<std::string>().c_str(),
                startup, origin, origin > 0 ? startup / origin : 0.0, startup - origin,
                static_cast<unsigned long long>(agent["late_segments"].get<uint64_t>()),
                static_cast<double>(agent["peer_bytes"].get<uint64_t>()) / 1e6,
                static_cast<double>(agent["origin_bytes"].get<uint64_t>()) / 1e6,
                startup >= 0 && origin >= 0 && startup <= origin + 1000 ? "" : "  (goal: margin <= 1000)");
  }
  return 0;
}
