// Message codec cost for one 16 KiB bytes argument (a sealed piece), against a plain
// memcpy of the same bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "median_timing.h"
#include "msg/message.h"

namespace {

// Builds one message with a single piece-sized argument and one serialized copy of it, then times
// four operations on those same buffers. Each operation runs as a lambda through the shared median
// loop, 7 rounds of 20000 calls. The memcpy figure comes first because every printed ratio divides
// by it.
constexpr std::size_t kPieceSize = 16 * 1024;
constexpr int kRounds = 7;
constexpr int kIterations = 20000;

// Median nanoseconds per call of `op`.
template <typename Op>
double NanosPerCall(Op op) {
  return MedianSecondsPerCall(kRounds, kIterations, op) * 1e9;
}

void Print(const char* what, double ns, double baseline_ns) {
  // Bytes per nanosecond equal GB/s: 16384 bytes in 1000 ns print as 16.38.
  std::printf("%-28s %10.1f ns/op %8.2f GB/s  ratio to memcpy %6.2f\n", what, ns,
              kPieceSize / ns, ns / baseline_ns);
}

}  // namespace

int main() {
  std::vector<uint8_t> piece(kPieceSize);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 131);
  vesk::Message message(6);
  message.Append<vesk::Bytes>(piece);
  // Encoded once outside the timing, so the decode figure holds no encoding.
  const vesk::Bytes wire = message.Serialize();

  std::vector<uint8_t> target(kPieceSize);
  double memcpy_ns = NanosPerCall([&] {
    // The target is reused, so this baseline pays for no allocation; the three operations below
    // create their result in each call.
    std::memcpy(target.data(), piece.data(), piece.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  });
  double copy_ns = NanosPerCall([&] {
    std::vector<uint8_t> copy(piece.begin(), piece.end());
    benchmark::DoNotOptimize(copy.data());
  });
  double encode_ns = NanosPerCall([&] {
    vesk::Bytes out = message.Serialize();
    benchmark::DoNotOptimize(out.data());
  });
  double decode_ns = NanosPerCall([&] {
    auto decoded = vesk::Message::Deserialize(wire);
    benchmark::DoNotOptimize(decoded);
  });

  std::printf("codec of one %zu-byte bytes argument, median of %d rounds x %d calls\n", kPieceSize,
              kRounds, kIterations);
  Print("memcpy (baseline)", memcpy_ns, memcpy_ns);
  Print("vector copy (alloc+memcpy)", copy_ns, memcpy_ns);
  Print("Serialize", encode_ns, memcpy_ns);
  Print("Deserialize", decode_ns, memcpy_ns);
  return 0;
}
