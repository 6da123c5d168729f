// The swarm benches' common table: one row per engine and swarm size with the peer share
// against its ceiling 1 - 1/N, the late segments (VESK) or reader gaps (QVL), the slowest
// start-up of the agents that joined through peers against the same run's baseline (the
// origin's first segment, or the first node's start-up from the server alone), CPU,
// threads and memory per agent, and whether the row meets its goals. Beside them, what the
// origin (the VESK media origin, the QVL server) did: the copies it served of each segment
// or sub-stream, and its own time per request (median, p99, max, the wait for a worker
// included), which says whether the row measured the agents or the origin's queue. A row
// names the round trip of its links (bench/swarm_links.h), 0 on plain loopback.
//
// Each bench prints its rows as "swarm-row key=value ..." lines; swarm_table reads the lines
// of both benches and prints them as one table.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace swarm_table {

// Start-up may exceed the baseline by this much.
inline constexpr int64_t kStartupMarginMs = 1000;
// An origin whose p99 time per request stays below this, plus the links' round trip,
// answers as fast as the agents ask: what the row shows is theirs. A request's time counts
// from the accept, so a new connection's includes the TLS handshake's round trip.
inline constexpr double kFairOriginMs = 50;
inline constexpr const char* kRowTag = "swarm-row";

struct Row {
  std::string engine;
  int agents = 0;
  int link_rtt_ms = 0;  // the round trip between any two agents, and to the origin
  double share = 0;
  double ceiling = 0;
  double goal_ratio = 0;    // the share / ceiling the engine must reach
  int64_t late = -1;        // late segments or reader gaps
  int64_t startup_ms = -1;  // the slowest agent that joined through peers
  int64_t baseline_ms = -1;
  double cpu = 0;     // of one core, per agent, over the measured time
  double rss_mb = 0;  // per agent, at the end
  double threads = 0;            // per agent, at the end
  double copies = 0;             // the origin's copies of each segment (VESK) or sub-stream (QVL)
  double origin_median_ms = -1;  // the origin's own time per request
  double origin_p99_ms = -1;
  double origin_max_ms = -1;
  bool bytes_ok = true;  // every reader got what the source sent
  std::string error;     // the run failed: no figures

  double ratio() const { return ceiling > 0 ? share / ceiling : 0; }
  bool origin_fair() const { return origin_p99_ms >= 0 && origin_p99_ms < kFairOriginMs + link_rtt_ms; }
  bool startup_met() const { return startup_ms >= 0 && baseline_ms >= 0 && startup_ms <= baseline_ms + kStartupMarginMs; }
  // The goals the row misses, comma-separated; empty when it meets them all.
  std::string Missed() const {
    if (!error.empty()) return "run failed";
    std::string missed;
    auto add = [&missed](const char* what) {
      if (!missed.empty()) missed += ',';
      missed += what;
    };
    if (ratio() < goal_ratio) add("share");
    if (late != 0) add("late");
    if (!startup_met()) add("start-up");
    if (!bytes_ok) add("bytes");
    return missed;
  }
};

inline std::string RowLine(const Row& row) {
  char line[512];
  std::snprintf(line, sizeof line,
                "%s engine=%s agents=%d link_rtt_ms=%d share=%.4f ceiling=%.4f goal_ratio=%.2f late=%lld "
                "startup_ms=%lld baseline_ms=%lld cpu=%.4f rss_mb=%.1f threads=%.1f copies=%.2f origin_median_ms=%.1f "
                "origin_p99_ms=%.1f origin_max_ms=%.1f bytes_ok=%d",
                kRowTag, row.engine.c_str(), row.agents, row.link_rtt_ms, row.share, row.ceiling, row.goal_ratio,
                static_cast<long long>(row.late), static_cast<long long>(row.startup_ms),
                static_cast<long long>(row.baseline_ms), row.cpu, row.rss_mb, row.threads, row.copies,
                row.origin_median_ms, row.origin_p99_ms, row.origin_max_ms, row.bytes_ok ? 1 : 0);
  std::string text = line;
  // The error is last, on the same line: it may hold spaces.
  if (!row.error.empty()) {
    std::string error = row.error.substr(0, 200);
    for (char& c : error)
      if (c == '\n' || c == '\r') c = ' ';
    text += " error=" + error;
  }
  return text;
}

// The row of one "swarm-row" line; nothing for any other line.
inline std::optional<Row> ParseRowLine(const std::string& line) {
  const std::string tag = std::string(kRowTag) + " ";
  if (line.rfind(tag, 0) != 0) return std::nullopt;
  std::string rest = line.substr(tag.size());
  Row row;
  if (const size_t error = rest.find("error="); error != std::string::npos) {
    row.error = rest.substr(error + 6);
    rest.resize(error);
  }
  std::map<std::string, std::string> values;
  std::istringstream fields(rest);
  for (std::string field; fields >> field;) {
    const size_t eq = field.find('=');
    if (eq != std::string::npos) values[field.substr(0, eq)] = field.substr(eq + 1);
  }
  if (!values.count("engine") || !values.count("agents")) return std::nullopt;
  auto number = [&values](const char* key, double fallback) {
    auto at = values.find(key);
    return at == values.end() ? fallback : std::strtod(at->second.c_str(), nullptr);
  };
  row.engine = values["engine"];
  row.agents = static_cast<int>(number("agents", 0));
  row.link_rtt_ms = static_cast<int>(number("link_rtt_ms", 0));
  row.share = number("share", 0);
  row.ceiling = number("ceiling", 0);
  row.goal_ratio = number("goal_ratio", 0);
  row.late = static_cast<int64_t>(number("late", -1));
  row.startup_ms = static_cast<int64_t>(number("startup_ms", -1));
  row.baseline_ms = static_cast<int64_t>(number("baseline_ms", -1));
  row.cpu = number("cpu", 0);
  row.rss_mb = number("rss_mb", 0);
  row.threads = number("threads", 0);
  row.copies = number("copies", 0);
  row.origin_median_ms = number("origin_median_ms", -1);
  row.origin_p99_ms = number("origin_p99_ms", -1);
  row.origin_max_ms = number("origin_max_ms", -1);
  row.bytes_ok = number("bytes_ok", 1) != 0;
  return row;
}

inline void PrintTable(std::FILE* out, const std::vector<Row>& rows) {
  std::fprintf(out, "%-6s %3s %7s %11s %8s %6s %6s %11s %12s %12s %9s %9s %8s %7s %22s  %s\n", "engine", "N",
               "RTT ms", "peer share", "ceiling", "ratio", "goal", "late/gaps", "start-up ms", "baseline ms", "CPU/agent",
               "thr/agent", "MB/agent", "copies", "origin ms med/p99/max", "goal met");
  for (const Row& row : rows) {
    if (!row.error.empty()) {
      std::fprintf(out, "%-6s %3d %7d  failed: %s\n", row.engine.c_str(), row.agents, row.link_rtt_ms,
                   row.error.c_str());
      continue;
    }
    const std::string missed = row.Missed();
    char origin[64];
    std::snprintf(origin, sizeof origin, "%.1f/%.1f/%.0f%s", row.origin_median_ms, row.origin_p99_ms, row.origin_max_ms,
                  row.origin_fair() ? "" : " (!)");
    std::fprintf(out,
                 "%-6s %3d %7d %10.1f%% %7.1f%% %6.2f %6.2f %11lld %12lld %12lld %8.1f%% %9.1f %8.1f %7.2f %22s  %s\n",
                 row.engine.c_str(), row.agents, row.link_rtt_ms, 100 * row.share, 100 * row.ceiling, row.ratio(),
                 row.goal_ratio,
                 static_cast<long long>(row.late), static_cast<long long>(row.startup_ms),
                 static_cast<long long>(row.baseline_ms), 100 * row.cpu, row.threads, row.rss_mb, row.copies, origin,
                 missed.empty() ? "yes" : ("no (" + missed + ")").c_str());
  }
  std::fprintf(out,
               "goals: ratio >= goal, no late segment or reader gap, start-up <= baseline + %lld ms, "
               "every reader's bytes the source's\n"
               "RTT ms: the round trip between any two agents and to the origin (0: plain loopback)\n"
               "copies: what the origin served of each segment (VESK) or sub-stream (QVL), 1 at best; "
               "(!): the origin's p99 time per request is %.0f ms or more beyond the round trip, so the row measured its "
               "queue too\n",
               static_cast<long long>(kStartupMarginMs), kFairOriginMs);
}

struct Usage {
  double cpu_seconds = 0;
  double rss_mb = 0;
  int threads = 0;
};

// CPU time (user + system), resident memory and threads of a process, from /proc.
inline Usage ProcessUsage(int pid) {
  Usage usage;
  if (pid <= 0) return usage;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const size_t close = text.rfind(')');
  if (close != std::string::npos && close + 2 < text.size()) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    usage.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_mb = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::atoi(line.c_str() + 8);
  }
  return usage;
}

}  // namespace swarm_table
