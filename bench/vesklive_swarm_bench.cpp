// The main job's swarm for a fixed time: six agents, one after another, a player on
// each (testing/swarm, program swarm_run). Prints the peer share of segment bytes
// against its ceiling 1 - 1/N (every agent but one could take everything from peers),
// the late segments (served by an agent's direct path because the engine had nothing in
// time), and each player's start-up through its agent, from its first request to its first
// segment answered whole, against a fresh direct fetch of the playlist and its first
// segment from the origin, measured just before in the same run. Beside it the player's
// whole start-up (its process start to its first output) and the stages the relay between
// the player and the agent saw, from the player's start: the first playlist asked and
// answered and the first segment asked and answered. Before the first request and after
// the first segment the time is the player's: ffmpeg starting, and its progress report,
// written every 100 ms.
//   vesklive_swarm_bench [seconds (default 90)] [agents (default 6)]
// Goals: at least 85% of the ceiling, no late segment, each start-up through the agent
// within the origin fetch plus 100 ms.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bench_goal.h"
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
  constexpr int64_t kStartupMarginMs = 100;
  std::printf("%-6s %13s %10s %8s %10s %13s %6s %10s %10s   %s\n", "agent", "via agent ms", "origin ms", "ratio",
              "margin ms", "whole ms", "late", "peer MB", "origin MB",
              "stages ms: playlist asked, answered, first segment asked, answered");
  int64_t worst_margin = -1;
  bool measured = !report["agents"].empty();
  for (const auto& agent : report["agents"]) {
    const int64_t startup = agent["startup_ms"].get<int64_t>();
    const int64_t origin = agent["origin_fetch_ms"].get<int64_t>();
    const auto& stages = agent["startup_stages"];
    const int64_t asked = stages["playlist_asked_ms"].get<int64_t>();
    const int64_t answered = stages["segment_answered_ms"].get<int64_t>();
    const int64_t via_agent = asked >= 0 && answered >= asked ? answered - asked : -1;
    const bool met = via_agent >= 0 && origin >= 0 && via_agent <= origin + kStartupMarginMs;
    measured = measured && via_agent >= 0 && origin >= 0;
    worst_margin = std::max(worst_margin, via_agent - origin);
    std::printf("%-6s %13lld %10lld %8.2f %10lld %13lld %6llu %10.2f %10.2f   %lld, %lld, %lld, %lld%s\n",
                agent["user"].get<std::string>().c_str(), static_cast<long long>(via_agent),
                static_cast<long long>(origin), origin > 0 ? static_cast<double>(via_agent) / origin : 0.0,
                static_cast<long long>(via_agent - origin), static_cast<long long>(startup),
                static_cast<unsigned long long>(agent["late_segments"].get<uint64_t>()),
                static_cast<double>(agent["peer_bytes"].get<uint64_t>()) / 1e6,
                static_cast<double>(agent["origin_bytes"].get<uint64_t>()) / 1e6, static_cast<long long>(asked),
                static_cast<long long>(stages["playlist_answered_ms"].get<int64_t>()),
                static_cast<long long>(stages["segment_asked_ms"].get<int64_t>()), static_cast<long long>(answered),
                met ? "" : "  (goal: margin <= 100)");
  }
  bench_goal::Print("vesklive_swarm_bench:slowest_start-up_via_agent_over_origin_ms", static_cast<double>(worst_margin),
                    "<=100", measured && worst_margin <= kStartupMarginMs);
  return 0;
}
