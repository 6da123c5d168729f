// The swarm benches' command line and their links:
//   <bench> [--link-rtt-ms MS] [read seconds] [N (2..64) ...]
// With --link-rtt-ms the whole bench (its origin or server, every agent, and the bench's
// own requests) runs in a network namespace of its own whose loopback holds every packet
// MS / 2 before it goes on: a round trip between any two agents, or between an agent and
// the origin, costs MS. "A 40 ms link" is such a 40 ms round trip. The namespace ends with
// the bench.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/delayed_loopback.h"

namespace swarm_links {

struct Arguments {
  int read_seconds = 60;
  std::vector<int> sizes;
  int link_rtt_ms = 0;  // 0: plain loopback
};

inline std::optional<Arguments> Parse(int argc, char** argv, int min_read_seconds) {
  Arguments arguments;
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--link-rtt-ms") == 0) {
      if (i + 1 >= argc) return std::nullopt;
      arguments.link_rtt_ms = std::atoi(argv[++i]);
      if (arguments.link_rtt_ms < 2 || arguments.link_rtt_ms > 1000) return std::nullopt;
    } else {
      numbers.push_back(std::atoi(argv[i]));
    }
  }
  if (!numbers.empty()) arguments.read_seconds = numbers.front();
  if (numbers.size() > 1) arguments.sizes.assign(numbers.begin() + 1, numbers.end());
  if (arguments.sizes.empty()) arguments.sizes = {2, 4, 8};
  if (arguments.read_seconds < min_read_seconds) return std::nullopt;
  for (int n : arguments.sizes)
    if (n < 2 || n > 64) return std::nullopt;
  return arguments;
}

// What the links are, for the bench's first lines.
inline std::string Describe(int link_rtt_ms) {
  if (link_rtt_ms == 0) return "links: plain loopback";
  char text[200];
  std::snprintf(text, sizeof text,
                "links: %d ms round trip (a namespace's loopback holds every packet %.1f ms each way, between any two "
                "agents and to the origin)",
                link_rtt_ms, link_rtt_ms / 2.0);
  return text;
}

// Moves this process into the delayed namespace when the links ask for one: call it first
// in main, before any thread starts. Nothing (and a message on stderr) when that failed.
inline std::optional<std::unique_ptr<testsupport::DelayedLoopback>> EnterLinks(int link_rtt_ms) {
  if (link_rtt_ms == 0) return std::unique_ptr<testsupport::DelayedLoopback>();
  auto entry = testsupport::EnterDelayedLoopback(std::chrono::milliseconds(link_rtt_ms));
  if (!entry.loopback) {
    std::fprintf(stderr, "no %d ms links: %s\n", link_rtt_ms, entry.error.c_str());
    return std::nullopt;
  }
  return std::move(entry.loopback);
}

// The delay line's own figures: a lost packet was dropped, not delayed; a late one held longer.
inline std::string LineCount(const testsupport::DelayedLoopback& line) {
  char text[256];
  std::snprintf(text, sizeof text,
                "links: %llu packets held, let go %.2f ms late on average and %.1f ms at most (each way), %llu times "
                "the line's buffer overflowed (each a packet or more dropped)",
                static_cast<unsigned long long>(line.packets()), line.mean_lateness_us() / 1000.0,
                static_cast<double>(line.max_lateness_us()) / 1000.0, static_cast<unsigned long long>(line.lost()));
  return text;
}

}  // namespace swarm_links
