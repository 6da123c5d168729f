// A short window of integer samples and its trimmed, weighted average. The bandwidth
// figures, the CPU and memory load and the peer candidates' bandwidth all smooth their
// samples through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace qvl {

class CQVLSampleWindow {
 public:
  static constexpr size_t kMaxSamples = 7;

  // Appends the sample; the oldest one leaves once the window holds more than seven.
  void AddSample(int32_t sample);
  // Seven samples lose their largest and then their smallest (the oldest of equals);
  // five samples give the mean weighted 1, 1, 2, 3, 3 from the oldest; any other count
  // the plain mean; no sample 0. Divisions truncate toward zero. The window is unchanged.
  int32_t GetAverage() const;
  void Clear() { samples_.clear(); }

  const std::deque<int32_t>& samples() const { return samples_; }

 private:
  std::deque<int32_t> samples_;  // oldest first
};

}  // namespace qvl
