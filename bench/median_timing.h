// The benches' one timing loop: the median over rounds of the time a call takes, so that
// one round disturbed by the rest of the machine does not move the figure.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

// Median seconds per call of `op` over `rounds` rounds of `calls` calls each.
template <typename Op>
double MedianSecondsPerCall(int rounds, int calls, Op op) {
  std::vector<double> per_call;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) op();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    per_call.push_back(spent.count() / calls);
  }
  std::sort(per_call.begin(), per_call.end());
  return per_call[per_call.size() / 2];
}
