// The QVL engine's swarm on loopback: the server imitation serving one live channel that
// a broadcaster host casts (ffmpeg's live H.264 + AAC through the engine), N viewer hosts (libpeloqvl, each on its own
// loopback address) joining 3 s apart once the first has held the stream long enough to be a parent, each reading for a
// fixed time after the last has joined.
//
// Per N it prints a row of the swarm table (bench/swarm_table.h): the share of the media
// bytes read that came from peers once the tree has settled (the last `read seconds` less
// the first 20 s after the last join), against the ceiling 1 - 1/N (one node takes every
// sub-stream from the server); the reader gaps (running numbers a reader skipped) of the
// whole run; the start-up (acquire to first unit) of the slowest node that joined through
// peers against the first node's, which had only the server, measured in the same run;
// CPU (after the settling), threads and memory per node; the copies the server sent of each
// sub-stream after the settling (its media bytes over what one node read, 1 at best), and
// the server's own time per exchange over the run (median, p99, max; from the accept on).
// A summary line adds the share of the whole run, the gaps after the settling, the
// duplicates and the median start-up.
//   qvl_swarm_bench [--link-rtt-ms MS] [read seconds (default 60)] [N ... (default 2 4 8)]
// --link-rtt-ms puts MS of round trip between any two nodes and to the server
// (bench/swarm_links.h).
// Then per N a second swarm whose server's peer list asks newcomers not to wait for their
// candidates (as an operator tunes it for quick joins) runs until every node reads, and
// both forms' start-ups are printed.
// Goals: at least 85% of the ceiling, no reader gap, start-up within the first node's
// plus 1 s with the server's "don't wait" attribute. Without it a newcomer offered fewer
// peers than the wait asks for polls out the whole probe wait (3000 polls of 1 ms) before
// it opens anything, so there the goal is the first node's plus the wait and that 1 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_goal.h"
#include "swarm_links.h"
#include "swarm_table.h"
#include "testing/process.h"
#include "testing/qvl_swarm/qvl_swarm.h"

namespace {

using namespace std::chrono_literals;
using testsupport::qvl_swarm::QvlSwarm;
using testsupport::qvl_swarm::QvlSwarmOptions;
using testsupport::qvl_swarm::SwarmFigures;

constexpr auto kSettle = 20s;
constexpr double kGoalRatio = 0.85;
constexpr int64_t kProbeWaitMs = 3000;

// The start-ups of the nodes that joined through peers, against the first node's.
struct Startups {
  int64_t first_ms = -1;
  int64_t median_ms = -1;
  int64_t worst_ms = -1;
};

struct Figures {
  int nodes = 0;
  double share = 0;  // settled
  double whole_share = 0;
  int64_t gaps = 0;  // after the settling
  int64_t all_gaps = 0;
  int64_t duplicates = 0;
  int64_t wrong_payloads = 0;
  Startups startups;
  double cpu_per_node = 0;  // seconds of CPU per second of run
  double rss_per_node = 0;
  double threads_per_node = 0;
  double server_copies = 0;  // after the settling
  testsupport::imitation::TimeSummary server_times;
  std::vector<std::string> lines;
  bool ok = false;
  std::string error;
};

QvlSwarmOptions SwarmOptions(int nodes, bool quick_join) {
  QvlSwarmOptions options;
  options.agents = nodes;
  options.quick_join = quick_join;
  options.viewer_program = testsupport::qvl_swarm::FindViewerProgram(testsupport::ExecutableDir());
  options.child_program = testsupport::qvl_swarm::FindChildProgram(testsupport::ExecutableDir());
  return options;
}

bool AllReading(const SwarmFigures& f) {
  return std::all_of(f.agents.begin(), f.agents.end(), [](const auto& a) { return a.running && a.units > 0; });
}

bool RunUntilAllRead(QvlSwarm& swarm, int nodes, std::string& error) {
  if (swarm.RunUntil(AllReading, std::chrono::seconds(60 + 10 * nodes))) return true;
  error = "not every node read";
  return false;
}

Startups StartupsOf(const SwarmFigures& figures) {
  Startups startups;
  std::vector<int64_t> joined;
  for (size_t i = 0; i < figures.agents.size(); ++i) {
    if (i == 0) {
      startups.first_ms = figures.agents[i].first_unit_ms;
    } else {
      joined.push_back(figures.agents[i].first_unit_ms);
    }
  }
  std::sort(joined.begin(), joined.end());
  if (!joined.empty()) {
    startups.median_ms = joined[joined.size() / 2];
    startups.worst_ms = joined.back();
  }
  return startups;
}

// A swarm whose server asks newcomers not to wait for their candidates, until every node reads.
std::optional<Startups> RunQuickJoin(int nodes, std::string& error) {
  QvlSwarm swarm(SwarmOptions(nodes, true));
  if (!swarm.Start(error) || !RunUntilAllRead(swarm, nodes, error)) return std::nullopt;
  const Startups startups = StartupsOf(swarm.Figures());
  swarm.Stop();
  return startups;
}

// The margin of the slowest start-up through peers over the first node's, against its goal.
void PrintStartupGoal(int nodes, const char* form, const Startups& startups, int64_t goal_ms) {
  const bool measured = startups.worst_ms >= 0 && startups.first_ms >= 0;
  const int64_t margin = startups.worst_ms - startups.first_ms;
  const std::string name = "qvl_swarm_bench:N=" + std::to_string(nodes) + "_" + form + "_start-up_over_first_ms";
  const std::string goal = "<=" + std::to_string(goal_ms);
  bench_goal::Print(name.c_str(), measured ? static_cast<double>(margin) : -1, goal.c_str(),
                    measured && margin <= goal_ms);
}

Figures RunSwarm(int nodes, int read_seconds) {
  Figures figures;
  figures.nodes = nodes;
  QvlSwarm swarm(SwarmOptions(nodes, false));
  if (!swarm.Start(figures.error) || !RunUntilAllRead(swarm, nodes, figures.error)) return figures;
  swarm.RunUntil([](const SwarmFigures&) { return false; }, kSettle);
  const SwarmFigures settled = swarm.Figures();
  const uint64_t settled_server_sent = swarm.server_sent_bytes();
  std::vector<swarm_table::Usage> before;
  for (const auto& agent : settled.agents) before.push_back(swarm_table::ProcessUsage(agent.pid));
  const auto measured_from = std::chrono::steady_clock::now();
  swarm.RunUntil([](const SwarmFigures&) { return false; }, std::max(10s, std::chrono::seconds(read_seconds) - kSettle));
  const SwarmFigures end = swarm.Figures();
  const uint64_t end_server_sent = swarm.server_sent_bytes();
  const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - measured_from).count();
  std::vector<int64_t> node_read;  // what each node read after the settling: one copy of the stream
  for (size_t i = 0; i < end.agents.size(); ++i) {
    const auto& agent = end.agents[i];
    const swarm_table::Usage after = swarm_table::ProcessUsage(agent.pid);
    figures.cpu_per_node += (after.cpu_seconds - before[i].cpu_seconds) / run_seconds / nodes;
    figures.rss_per_node += after.rss_mb / nodes;
    figures.threads_per_node += static_cast<double>(after.threads) / nodes;
    node_read.push_back(agent.peer_bytes + agent.server_bytes - settled.agents[i].peer_bytes -
                        settled.agents[i].server_bytes);
    figures.gaps += agent.gaps - settled.agents[i].gaps;
    figures.all_gaps += agent.gaps;
    figures.duplicates += agent.duplicates + agent.sequence_errors;
    if (agent.payload_ok == false) ++figures.wrong_payloads;
    char line[256];
    const double all = static_cast<double>(agent.peer_bytes + agent.server_bytes);
    std::snprintf(line, sizeof line,
                  "  node %zu: start-up %lld ms, %.2f MB read, %.1f%% from peers, %lld gaps, %.2f MB to children",
                  i + 1, static_cast<long long>(agent.first_unit_ms), all / 1e6,
                  all > 0 ? 100.0 * static_cast<double>(agent.peer_bytes) / all : 0.0,
                  static_cast<long long>(agent.gaps), static_cast<double>(agent.sent_bytes) / 1e6);
    figures.lines.push_back(line);
  }
  std::sort(node_read.begin(), node_read.end());
  if (!node_read.empty() && node_read[node_read.size() / 2] > 0) {
    figures.server_copies = static_cast<double>(end_server_sent - settled_server_sent) /
                            static_cast<double>(node_read[node_read.size() / 2]);
  }
  figures.server_times = testsupport::imitation::SummarizeTimes(swarm.ServerAnswerTimes());
  figures.startups = StartupsOf(end);
  const int64_t peer = end.peer_bytes - settled.peer_bytes;
  const int64_t all = peer + end.server_bytes - settled.server_bytes;
  figures.share = all > 0 ? static_cast<double>(peer) / static_cast<double>(all) : 0;
  figures.whole_share = end.peer_share;
  swarm.Stop();
  figures.ok = true;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = swarm_links::Parse(argc, argv, 30);
  if (!arguments) {
    std::fprintf(stderr, "usage: qvl_swarm_bench [--link-rtt-ms 2..1000] [read seconds >= 30] [N (2..64) ...]\n");
    return 2;
  }
  const auto links = swarm_links::EnterLinks(arguments->link_rtt_ms);
  if (!links) return 1;
  const int read_seconds = arguments->read_seconds;
  int status = 0;
  std::printf("qvl swarm: 4 sub-streams, nodes 3 s apart after the first has run 25 s, reading %d s after the last"
              " joined (share measured after %lld s more)\n",
              read_seconds, static_cast<long long>(kSettle.count()));
  std::printf("%s\n", swarm_links::Describe(arguments->link_rtt_ms).c_str());
  std::vector<swarm_table::Row> rows;
  for (int nodes : arguments->sizes) {
    const Figures f = RunSwarm(nodes, read_seconds);
    swarm_table::Row row;
    row.engine = "qvl";
    row.agents = nodes;
    row.link_rtt_ms = arguments->link_rtt_ms;
    row.ceiling = 1.0 - 1.0 / nodes;
    row.goal_ratio = kGoalRatio;
    if (!f.ok) {
      std::fprintf(stderr, "N=%d failed: %s\n", nodes, f.error.c_str());
      row.error = f.error.empty() ? "failed" : f.error;
      status = 1;
    } else {
      row.share = f.share;
      row.late = f.all_gaps;
      row.startup_ms = f.startups.worst_ms;
      row.baseline_ms = f.startups.first_ms;
      row.cpu = f.cpu_per_node;
      row.rss_mb = f.rss_per_node;
      row.threads = f.threads_per_node;
      row.copies = f.server_copies;
      row.origin_median_ms = f.server_times.median_ms;
      row.origin_p99_ms = f.server_times.p99_ms;
      row.origin_max_ms = f.server_times.max_ms;
      row.bytes_ok = f.wrong_payloads == 0;
      std::printf("N=%d: whole run share %.1f%%, %lld gaps after the settling, %lld duplicates, start-up median %lld ms"
                  "%s\n",
                  nodes, 100 * f.whole_share, static_cast<long long>(f.gaps), static_cast<long long>(f.duplicates),
                  static_cast<long long>(f.startups.median_ms),
                  f.wrong_payloads ? "  (payloads differ from the server's!)" : "");
      std::printf(
          "N=%d: server %zu exchanges, %.1f ms median, %.1f ms p99, %.1f ms max per exchange; %.2f copies of "
          "each sub-stream; %.1f%% of a core and %.1f threads per node\n",
          nodes, f.server_times.count, f.server_times.median_ms, f.server_times.p99_ms, f.server_times.max_ms,
          f.server_copies, 100 * f.cpu_per_node, f.threads_per_node);
      for (const auto& line : f.lines) std::printf("%s\n", line.c_str());
    }
    std::printf("%s\n", swarm_table::RowLine(row).c_str());
    std::fflush(stdout);
    rows.push_back(row);
    std::string error;
    const std::optional<Startups> quick = RunQuickJoin(nodes, error);
    if (!quick) {
      std::fprintf(stderr, "N=%d with the don't-wait attribute failed: %s\n", nodes, error.c_str());
      status = 1;
    } else {
      std::printf("N=%d: start-up through peers, slowest / median vs the first node's: %lld / %lld ms vs %lld ms "
                  "waiting for candidates; %lld / %lld ms vs %lld ms with the server's don't-wait attribute\n",
                  nodes, static_cast<long long>(f.startups.worst_ms), static_cast<long long>(f.startups.median_ms),
                  static_cast<long long>(f.startups.first_ms), static_cast<long long>(quick->worst_ms),
                  static_cast<long long>(quick->median_ms), static_cast<long long>(quick->first_ms));
    }
    if (f.ok) {
      PrintStartupGoal(nodes, "wait", f.startups, kProbeWaitMs + swarm_table::kStartupMarginMs);
    }
    PrintStartupGoal(nodes, "quick", quick.value_or(Startups{}), swarm_table::kStartupMarginMs);
    std::fflush(stdout);
  }
  swarm_table::PrintTable(stdout, rows);
  if (*links) std::printf("%s\n", swarm_links::LineCount(**links).c_str());
  return status;
}
