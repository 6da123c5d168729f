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
// Goals: at least 85% of the ceiling, no reader gap, start-up within the first node's
// plus 1 s. The start-up through peers is not expected to meet its goal here: a newcomer
// offered a single peer waits out the whole probe wait (3000 polls of 1 ms) before it opens
// anything, since the trial choice gives one sub-stream per candidate and the wait ends at
// two (or after 100 polls when the server's peer list asks for no wait, which this
// imitation's does not).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

struct Figures {
  int nodes = 0;
  double share = 0;  // settled
  double whole_share = 0;
  int64_t gaps = 0;  // after the settling
  int64_t all_gaps = 0;
  int64_t duplicates = 0;
  int64_t wrong_payloads = 0;
  int64_t first_startup_ms = -1;  // the first node, from the server alone
  int64_t median_startup_ms = -1;  // the others
  int64_t worst_startup_ms = -1;
  double cpu_per_node = 0;  // seconds of CPU per second of run
  double rss_per_node = 0;
  double threads_per_node = 0;
  double server_copies = 0;  // after the settling
  testsupport::imitation::TimeSummary server_times;
  std::vector<std::string> lines;
  bool ok = false;
  std::string error;
};

Figures RunSwarm(int nodes, int read_seconds) {
  Figures figures;
  figures.nodes = nodes;
  QvlSwarmOptions options;
  options.agents = nodes;
  options.viewer_program = testsupport::qvl_swarm::FindViewerProgram(testsupport::ExecutableDir());
  options.child_program = testsupport::qvl_swarm::FindChildProgram(testsupport::ExecutableDir());
  QvlSwarm swarm(options);
  if (!swarm.Start(figures.error)) return figures;
  auto all_reading = [](const SwarmFigures& f) {
    return std::all_of(f.agents.begin(), f.agents.end(), [](const auto& a) { return a.running && a.units > 0; });
  };
  if (!swarm.RunUntil(all_reading, std::chrono::seconds(60 + 10 * nodes))) {
    figures.error = "not every node read";
    return figures;
  }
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
  std::vector<int64_t> startups;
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
    if (i == 0) {
      figures.first_startup_ms = agent.first_unit_ms;
    } else {
      startups.push_back(agent.first_unit_ms);
    }
    char line[256];
    const double all = static_cast<double>(agent.peer_bytes + agent.server_bytes);
    std::snprintf(line, sizeof line,
                  "  node %zu: start-up %lld ms, %.2f MB read, %.1f%% from peers, %lld gaps, %.2f MB to children",
                  i + 1, static_cast<long long>(agent.first_unit_ms), all / 1e6,
                  all > 0 ? 100.0 * static_cast<double>(agent.peer_bytes) / all : 0.0,
                  static_cast<long long>(agent.gaps), static_cast<double>(agent.sent_bytes) / 1e6);
    figures.lines.push_back(line);
  }
  std::sort(startups.begin(), startups.end());
  std::sort(node_read.begin(), node_read.end());
  if (!node_read.empty() && node_read[node_read.size() / 2] > 0) {
    figures.server_copies = static_cast<double>(end_server_sent - settled_server_sent) /
                            static_cast<double>(node_read[node_read.size() / 2]);
  }
  figures.server_times = testsupport::imitation::SummarizeTimes(swarm.ServerAnswerTimes());
  if (!startups.empty()) {
    figures.median_startup_ms = startups[startups.size() / 2];
    figures.worst_startup_ms = startups.back();
  }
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
      row.startup_ms = f.worst_startup_ms;
      row.baseline_ms = f.first_startup_ms;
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
                  static_cast<long long>(f.median_startup_ms),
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
  }
  swarm_table::PrintTable(stdout, rows);
  if (*links) std::printf("%s\n", swarm_links::LineCount(**links).c_str());
  return status;
}
