// Blocking socket reads and writes with the bounds the QVL imitations need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport::qvl {

// Reads exactly `size` bytes before `deadline`; false on a close, an error, the deadline
// or a stop (seen within 50 ms).
bool ReadExactly(int fd, uint8_t* into, size_t size, std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>& stop);

bool SendAll(int fd, const std::vector<uint8_t>& bytes);

}  // namespace testsupport::qvl
