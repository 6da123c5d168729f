// One machine-readable line per goal a bench is held to, beside its own lines:
//   GOAL <bench>:<figure> <value> <goal> <met|missed>
// scripts/bench collects these lines from every bench into its closing goals table. The
// fields hold no spaces; the value is what the goal compares.
#pragma once

#include <cstdio>

namespace bench_goal {

inline void Print(const char* name, double value, const char* goal, bool met) {
  std::printf("GOAL %s %.2f %s %s\n", name, value, goal, met ? "met" : "missed");
  std::fflush(stdout);
}

}  // namespace bench_goal
