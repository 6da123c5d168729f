// The engine's swarm on loopback: one live channel of 2-second segments from the origin
// imitation, N vesk_host processes (libvesk, UPnP off) started a few seconds apart, each
// joining three segments behind the live edge, as a player does, and reading every
// segment from there through its subscriber until a fixed time after the last one joined
// (so that every engine reads the same segments for that long, at any N).
//
// Per N it prints a row of the swarm table (bench/swarm_table.h): the share of the segment
// bytes read that did not come from the origin (the origin's own log of segment GETs
// against the bytes the readers got), over the segments every engine read past the last
// engine's first five, against the ceiling 1 - 1/N (one engine has to take each segment
// from the origin; the whole run's share is printed beside it); the late segments: reads that arrived after the reader
// would have played them (first arrival plus the durations before), which an origin-only
// reader joining three behind the live edge always has in time (reads that never came
// count among them); the start-up, the wait for the first segment of the slowest engine
// after the first, against a direct origin fetch of one segment measured in the same run;
// CPU (from the last engine's start to the end of the reads), threads and memory per engine;
// the copies the origin served of each settled segment (its segment bytes over theirs, 1 at
// best), and the origin's own time per request over the run (median, p99, max; from the
// connection's accept, so the wait for a worker counts), which shows whether the figures
// measured the engines or the origin. Beside them, what the pollution check costs the
// origin over the settled segments: its ranged requests (spot checks: many ranges in one
// request) and whole GETs (whole comparisons, and the copies of segments not taken from
// peers), each per segment per engine with their bytes, the ranged GETs that arrived
// while the origin still answered the same ranges of the same segment (spot check ranges
// are random, so two engines never share them: one engine asked twice), and the origin's
// time for a spot check, which a segment waits on before it is handed out; and, of the
// settled reads whose reader was waiting when the host announced the segment, the time
// from that announcement to the read: the engine's whole time for a segment (peers,
// check, and the origin when the timetable's wait ran out).
//   vesk_swarm_bench [read seconds (default 60)] [N (2..64) ... (default 2 4 8)]
// Goals: at least 90% of the ceiling, no late segment, start-up within the origin fetch
// plus 1 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <strings.h>

#include <nlohmann/json.hpp>

#include "../vesk/tests/vesk_host_run.h"
#include "swarm_table.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vesk::host_run::Host;
using vesk::host_run::Operators;
using vesk::host_run::OperatorOptions;

constexpr int kStaggerSeconds = 3;
// A host's start-up before it reads, which on a loaded machine adds seconds to each stagger.
constexpr int kStartSpareSeconds = 2;
constexpr int kBehindLive = 3;
constexpr double kGoalRatio = 0.9;
// The share is taken over the segments every engine read, after the last one's first
// segments: the tree's steady state, as the QVL bench takes it after its settling.
constexpr uint32_t kSettleSegments = 5;
// A ranged GET of at least this many ranges is a spot check (the engine asks for 16).
constexpr std::ptrdiff_t kSpotRanges = 8;
const char* const kChannel = "live_bench";

struct Figures {
  int engines = 0;
  uint64_t read_bytes = 0;
  uint64_t origin_bytes = 0;
  uint64_t settled_read_bytes = 0;  // of the segments in [settled_first, settled_last]
  uint64_t settled_origin_bytes = 0;
  uint32_t settled_first = 0;
  uint32_t settled_last = 0;
  uint64_t reads = 0;
  uint64_t missed = 0;
  uint64_t late = 0;
  uint64_t mismatched = 0;
  int64_t worst_margin_ms = INT64_MAX;  // playback time less arrival, smallest after the first read
  double origin_fetch_ms = 0;
  int64_t startup_ms = -1;  // the slowest first read of the engines after the first
  double cpu_per_engine = 0;  // seconds of CPU per second of run
  double rss_per_engine = 0;
  double threads_per_engine = 0;
  uint64_t settled_segment_bytes = 0;  // each settled segment once
  testsupport::imitation::TimeSummary origin_times;  // per request, the swarm's
  // The settled segments' origin GETs by kind: spot checks (ranged, many ranges), other
  // ranged ones, whole ones; and those that repeated a request of the same bytes.
  uint64_t spot_requests = 0;
  uint64_t spot_bytes = 0;
  uint64_t other_range_requests = 0;
  uint64_t other_range_bytes = 0;
  uint64_t whole_requests = 0;
  uint64_t whole_bytes = 0;
  uint64_t repeated_requests = 0;
  testsupport::imitation::TimeSummary spot_times;  // the origin's time per spot check
  // Of the settled reads whose reader waited when the host announced the segment: from
  // the announcement to the read, the engine's whole time for the segment.
  testsupport::imitation::TimeSummary segment_times;
  size_t origin_workers = 0;                         // the most it had at once: its connections, and one spare
  std::vector<std::string> host_lines;
  bool ok = false;
  std::string error;
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes of one "Range: bytes=a-b[,c-d...]" header; 0 when it cannot be read.
uint64_t RangeBytes(const std::string& header) {
  const auto eq = header.find('=');
  if (eq == std::string::npos) return 0;
  uint64_t total = 0;
  size_t at = eq + 1;
  while (at < header.size()) {
    size_t comma = header.find(',', at);
    if (comma == std::string::npos) comma = header.size();
    const std::string part = header.substr(at, comma - at);
    const auto dash = part.find('-');
    if (dash != std::string::npos && dash > 0 && dash + 1 < part.size()) {
      const uint64_t first = std::strtoull(part.c_str(), nullptr, 10);
      const uint64_t last = std::strtoull(part.c_str() + dash + 1, nullptr, 10);
      if (last >= first) total += last - first + 1;
    }
    at = comma + 1;
  }
  return total;
}

Figures RunSwarm(int engines, int read_seconds, const std::filesystem::path& host_program) {
  Figures figures;
  figures.engines = engines;
  Operators operators;
  OperatorOptions options;
  options.channel_id = kChannel;
  options.window = 6;
  if (!operators.Start(options, figures.error)) return figures;

  // The baseline: a direct fetch of the newest segment, as an origin-only reader does it.
  {
    std::vector<double> fetches;
    const auto first = operators.origin().LiveFirstSequence(operators.mount()).value_or(0);
    for (int i = 0; i < 5; ++i) {
      const int64_t began = NowMs();
      const auto answer =
          vesk::host_run::Get(operators.origin().base_url() + operators.segment_path(first + options.window - 1),
                              operators.ca());
      if (answer.status == 200) fetches.push_back(static_cast<double>(NowMs() - began));
    }
    std::sort(fetches.begin(), fetches.end());
    figures.origin_fetch_ms = fetches.empty() ? -1 : fetches[fetches.size() / 2];
  }
  // The bench's own GETs are not the swarm's.
  const size_t own_gets = operators.origin().Requests("media").size();

  const json request = {{"type", 1}, {"service", 1}, {"channel", kChannel}, {"location", operators.mount() + "/"}};
  std::vector<std::unique_ptr<Host>> hosts;
  for (int k = 0; k < engines; ++k) {
    const json script = {
        {"log_level", 2},
        {"requests", json::array({request})},
        {"start_behind_live", kBehindLive},
        {"playlist", operators.PlaylistScript()},
        // Every engine reads until `read_seconds` after the last one's start, with time to
        // spare for the start-ups of those to come.
        {"read",
         {{"for_ms", (read_seconds + (engines - 1 - k) * (kStaggerSeconds + kStartSpareSeconds)) * 1000},
          {"timeout_ms", 500}}}};
    auto host = std::make_unique<Host>("bench" + std::to_string(engines) + "-" + std::to_string(k),
                                       operators.Deployment(), script);
    if (!host->Start(host_program)) {
      figures.error = "host " + std::to_string(k) + " did not start:\n" + host->Output();
      return figures;
    }
    hosts.push_back(std::move(host));
    if (k + 1 < engines) std::this_thread::sleep_for(std::chrono::seconds(kStaggerSeconds));
  }
  std::vector<swarm_table::Usage> before;
  for (const auto& host : hosts) before.push_back(swarm_table::ProcessUsage(host->pid()));
  const auto measured_from = std::chrono::steady_clock::now();
  const auto done = [&] {
    for (const auto& host : hosts)
      if (!host->Status().value("reads_done", false)) return false;
    return true;
  };
  // The first engines read past the last start by the start-up spare of those after them.
  if (!testsupport::WaitUntil(done, std::chrono::seconds(read_seconds + 90 + (engines - 1) * kStartSpareSeconds))) {
    figures.error = "the readers did not finish";
    return figures;
  }
  const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - measured_from).count();
  for (size_t k = 0; k < hosts.size(); ++k) {
    const swarm_table::Usage after = swarm_table::ProcessUsage(hosts[k]->pid());
    figures.cpu_per_engine += (after.cpu_seconds - before[k].cpu_seconds) / run_seconds / engines;
    figures.rss_per_engine += after.rss_mb / engines;
    figures.threads_per_engine += static_cast<double>(after.threads) / engines;
  }

  std::map<uint32_t, std::string> md5_of;
  std::map<uint32_t, uint64_t> size_of;
  std::map<uint32_t, int> readers_of;  // how many engines read each segment
  for (size_t k = 0; k < hosts.size(); ++k) {
    const json reads = hosts[k]->Status().value("reads", json::array());
    uint64_t host_bytes = 0;
    uint64_t host_late = 0;
    int64_t played_at = 0;  // when the reader plays the current read
    for (size_t r = 0; r < reads.size(); ++r) {
      const json& read = reads[r];
      ++figures.reads;
      if (!read.contains("md5")) {
        ++figures.missed;
        continue;
      }
      const uint32_t index = read["index"].get<uint32_t>();
      const uint64_t size = read["size"].get<uint64_t>();
      const int64_t got = read["got_at"].get<int64_t>();
      if (r == 0) {
        played_at = got;
        if (k > 0) figures.startup_ms = std::max(figures.startup_ms, got - read["asked_at"].get<int64_t>());
      }
      const int64_t margin = played_at - got;
      if (r > 0) figures.worst_margin_ms = std::min(figures.worst_margin_ms, margin);
      if (margin < 0) ++host_late;
      played_at += read.value("duration_us", 2000000) / 1000;
      host_bytes += size;
      auto [known, fresh] = md5_of.emplace(index, read["md5"].get<std::string>());
      if (!fresh && known->second != read["md5"].get<std::string>()) ++figures.mismatched;
      size_of[index] = size;
      ++readers_of[index];
    }
    figures.read_bytes += host_bytes;
    figures.late += host_late;
    char line[200];
    const int64_t first_wait =
        reads.empty() ? -1 : reads[0].value("got_at", int64_t{0}) - reads[0].value("asked_at", int64_t{0});
    std::snprintf(line, sizeof line, "  engine %zu: start %u, first segment after %lld ms, %zu reads, %.2f MB, %llu late",
                  k, hosts[k]->Status().value("start_index", 0u), static_cast<long long>(first_wait), reads.size(),
                  static_cast<double>(host_bytes) / 1e6, static_cast<unsigned long long>(host_late));
    figures.host_lines.push_back(line);
  }

  // The settled window: segments every engine read, past the last engine's first ones.
  uint32_t first_read_by_all = UINT32_MAX;
  for (const auto& [index, readers] : readers_of) {
    if (readers != engines) continue;
    if (first_read_by_all == UINT32_MAX) first_read_by_all = index;
    figures.settled_last = index;
  }
  figures.settled_first = first_read_by_all == UINT32_MAX ? 1 : first_read_by_all + kSettleSegments;
  const auto settled = [&](uint32_t index) {
    return index >= figures.settled_first && index <= figures.settled_last;
  };
  for (const auto& [index, readers] : readers_of) {
    if (!settled(index)) continue;
    figures.settled_read_bytes += static_cast<uint64_t>(readers) * size_of[index];
    figures.settled_segment_bytes += size_of[index];
  }
  std::vector<double> segment_ms;
  for (const auto& host : hosts) {
    for (const json& read : host->Status().value("reads", json::array())) {
      if (!read.contains("md5") || !read.contains("announced_at") || !settled(read["index"].get<uint32_t>())) continue;
      const int64_t announced = read["announced_at"].get<int64_t>();
      if (read["asked_at"].get<int64_t>() > announced) continue;
      segment_ms.push_back(static_cast<double>(read["got_at"].get<int64_t>() - announced));
    }
  }
  figures.segment_times = testsupport::imitation::SummarizeTimes(std::move(segment_ms));

  // Every segment GET of the swarm, whole or in ranges.
  const std::string prefix = operators.mount() + "/seg";
  const auto gets = operators.origin().Requests("media");
  figures.origin_times =
      testsupport::imitation::AnswerTimes({gets.begin() + static_cast<std::ptrdiff_t>(own_gets), gets.end()});
  figures.origin_workers = operators.origin().peak_workers();
  // By segment and Range header, when the origin's answer went out (the longest wait when not at all).
  std::map<std::pair<uint32_t, std::string>, std::chrono::steady_clock::time_point> answered_at;
  std::vector<double> spot_ms;
  for (size_t g = own_gets; g < gets.size(); ++g) {
    const auto& get = gets[g];
    if (get.path.rfind(prefix, 0) != 0 || (get.status != 200 && get.status != 206)) continue;
    const uint32_t index = static_cast<uint32_t>(std::strtoul(get.path.c_str() + prefix.size(), nullptr, 10));
    std::string range;
    for (const auto& [name, value] : get.headers)
      if (strcasecmp(name.c_str(), "Range") == 0) range = value;
    const bool spot = std::count(range.begin(), range.end(), ',') + 1 >= kSpotRanges;
    if (settled(index)) {
      if (!range.empty()) {
        const auto written = get.written.value_or(std::chrono::steady_clock::time_point::max());
        auto [earlier, first] = answered_at.emplace(std::pair(index, range), written);
        if (!first && get.arrived < earlier->second) ++figures.repeated_requests;
        if (!first) earlier->second = std::max(earlier->second, written);
      }
      if (spot && get.AnswerMs()) spot_ms.push_back(*get.AnswerMs());
    }
    uint64_t bytes = 0;
    if (!range.empty()) {
      bytes = RangeBytes(range);
    } else if (auto size = size_of.find(index); size != size_of.end()) {
      bytes = size->second;
    } else {
      bytes = vesk::host_run::Get(operators.origin().base_url() + get.path, operators.ca()).body.size();
    }
    figures.origin_bytes += bytes;
    if (!settled(index)) continue;
    figures.settled_origin_bytes += bytes;
    if (range.empty()) {
      ++figures.whole_requests;
      figures.whole_bytes += bytes;
    } else if (spot) {
      ++figures.spot_requests;
      figures.spot_bytes += bytes;
    } else {
      ++figures.other_range_requests;
      figures.other_range_bytes += bytes;
    }
  }
  figures.spot_times = testsupport::imitation::SummarizeTimes(std::move(spot_ms));
  for (auto& host : hosts) host->Stop();
  figures.ok = true;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int read_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {2, 4, 8};
  if (read_seconds < 10 || std::any_of(sizes.begin(), sizes.end(), [](int n) { return n < 2 || n > 64; })) {
    std::fprintf(stderr, "usage: vesk_swarm_bench [read seconds >= 10] [N (2..64) ...]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto host_program = testsupport::ExecutableDir().parent_path() / "vesk" / "vesk_host";
  testsupport::TempDir dir("vesk-swarm-bench");
  std::filesystem::current_path(dir.path());
  int status = 0;
  std::printf("vesk swarm: 2 s segments, engines %d s apart joining %d behind the live edge, each reading %d s\n",
              kStaggerSeconds, kBehindLive, read_seconds);
  std::vector<swarm_table::Row> rows;
  for (int engines : sizes) {
    const Figures f = RunSwarm(engines, read_seconds, host_program);
    swarm_table::Row row;
    row.engine = "vesk";
    row.agents = engines;
    row.ceiling = 1.0 - 1.0 / engines;
    row.goal_ratio = kGoalRatio;
    if (!f.ok) {
      std::fprintf(stderr, "N=%d failed: %s\n", engines, f.error.c_str());
      row.error = f.error.empty() ? "failed" : f.error;
      status = 1;
    } else {
      const auto share = [](uint64_t origin, uint64_t read) {
        return read == 0 ? 0.0 : std::max(0.0, 1.0 - static_cast<double>(origin) / static_cast<double>(read));
      };
      row.share = share(f.settled_origin_bytes, f.settled_read_bytes);
      row.late = static_cast<int64_t>(f.late + f.missed);
      row.startup_ms = f.startup_ms;
      row.baseline_ms = static_cast<int64_t>(f.origin_fetch_ms);
      row.cpu = f.cpu_per_engine;
      row.rss_mb = f.rss_per_engine;
      row.threads = f.threads_per_engine;
      row.copies = f.settled_segment_bytes == 0
                       ? 0
                       : static_cast<double>(f.settled_origin_bytes) / static_cast<double>(f.settled_segment_bytes);
      row.origin_median_ms = f.origin_times.median_ms;
      row.origin_p99_ms = f.origin_times.p99_ms;
      row.origin_max_ms = f.origin_times.max_ms;
      row.bytes_ok = f.mismatched == 0;
      std::printf("N=%d: %llu reads, %llu late, %llu missed, worst margin %lld ms, origin GET %.0f ms, "
                  "share %.1f%% over segments %u-%u, %.1f%% over the whole run%s\n",
                  engines, static_cast<unsigned long long>(f.reads), static_cast<unsigned long long>(f.late),
                  static_cast<unsigned long long>(f.missed), static_cast<long long>(f.worst_margin_ms),
                  f.origin_fetch_ms, 100 * row.share, f.settled_first, f.settled_last,
                  100 * share(f.origin_bytes, f.read_bytes), f.mismatched ? "  (bytes differ between readers!)" : "");
      std::printf(
          "N=%d: origin %zu requests, %.1f ms median, %.1f ms p99, %.1f ms max per request, %zu workers at once "
          "at most; %.2f copies of each settled segment; %.1f%% of a core and %.1f threads per engine\n",
          engines, f.origin_times.count, f.origin_times.median_ms, f.origin_times.p99_ms, f.origin_times.max_ms,
          f.origin_workers, row.copies, 100 * f.cpu_per_engine, f.threads_per_engine);
      // Per settled segment and engine.
      const double per = f.settled_last >= f.settled_first
                             ? 1.0 / (static_cast<double>(f.settled_last - f.settled_first + 1) * engines)
                             : 0;
      std::printf(
          "N=%d: a segment's time from the host's announcement to the waiting reader: %.0f ms median, %.0f ms p99, "
          "%.0f ms max over %zu reads\n",
          engines, f.segment_times.median_ms, f.segment_times.p99_ms, f.segment_times.max_ms, f.segment_times.count);
      std::printf(
          "N=%d: check cost per segment per engine: %.2f spot checks of %.1f KB (the origin's time %.1f ms median, "
          "%.1f ms p99, %.1f ms max, which a checked segment waits); %.2f whole GETs of %.1f KB; %.2f other "
          "ranged GETs of %.1f KB; %llu ranged GETs asked again while the origin still answered the same\n",
          engines, per * static_cast<double>(f.spot_requests), per * static_cast<double>(f.spot_bytes) / 1e3,
          f.spot_times.median_ms, f.spot_times.p99_ms, f.spot_times.max_ms,
          per * static_cast<double>(f.whole_requests), per * static_cast<double>(f.whole_bytes) / 1e3,
          per * static_cast<double>(f.other_range_requests), per * static_cast<double>(f.other_range_bytes) / 1e3,
          static_cast<unsigned long long>(f.repeated_requests));
      for (const auto& line : f.host_lines) std::printf("%s\n", line.c_str());
    }
    std::printf("%s\n", swarm_table::RowLine(row).c_str());
    std::fflush(stdout);
    rows.push_back(row);
  }
  swarm_table::PrintTable(stdout, rows);
  std::filesystem::current_path(dir.path().parent_path());
  curl_global_cleanup();
  return status;
}
