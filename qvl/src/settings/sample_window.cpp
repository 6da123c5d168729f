#include "settings/sample_window.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qvl {

namespace {
constexpr std::array<int64_t, 5> kWeights = {1, 1, 2, 3, 3};  // oldest to newest
}

void CQVLSampleWindow::AddSample(int32_t sample) {
  samples_.push_back(sample);
  while (samples_.size() > kMaxSamples) samples_.pop_front();
}

int32_t CQVLSampleWindow::GetAverage() const {
  std::vector<int32_t> copy(samples_.begin(), samples_.end());
  if (copy.empty()) return 0;
  if (copy.size() == kMaxSamples) {
    // max_element and min_element find the first, that is the oldest, of equals.
    copy.erase(std::max_element(copy.begin(), copy.end()));
    copy.erase(std::min_element(copy.begin(), copy.end()));
  }
  // Sums in 64 bits: seven large samples, or five weighted ones, overflow 32 bits,
  // while every mean of 32-bit samples fits in 32 bits again.
  int64_t sum = 0;
  int64_t divisor = static_cast<int64_t>(copy.size());
  if (copy.size() == kWeights.size()) {
    for (size_t i = 0; i < copy.size(); ++i) sum += copy[i] * kWeights[i];
    divisor = 10;
  } else {
    for (int32_t sample : copy) sum += sample;
  }
  return static_cast<int32_t>(sum / divisor);
}

}  // namespace qvl
