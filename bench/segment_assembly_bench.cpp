// Assembly of 4 MiB segments from 16 KiB pieces through the segment generator (pool
// buffer, piece map, MD5 check, hand-over), against the MD5 of the same bytes alone,
// both measured in the same run on one core. Goal: assembly within 1.5 times the MD5.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "median_timing.h"
#include "channel/channel_config.h"
#include "memory/memory_pool.h"
#include "segment/segment_generator.h"
#include "util/hex.h"

namespace {

constexpr uint32_t kSegmentSize = 4 * 1024 * 1024;
// 4 MiB / 16 KiB gives 256 pieces per segment with no remainder, which the piece loop in main
// relies on.
constexpr uint32_t kPieceSize = 16 * 1024;
constexpr int kRounds = 7;
constexpr int kSegmentsPerRound = 20;

// Tallies the generator's callbacks so that main can reject the timing when a segment was not
// finished or had to be started again.
class CountingObserver : public vesk::SegmentGeneratorObserver {
 public:
  void OnSegmentInitialized(uint32_t, uint32_t) override {}
  void OnSegmentReinitialized(uint32_t, uint32_t) override { ++failures; }
  void OnSegmentCompleted(std::shared_ptr<vesk::Segment> segment) override {
    benchmark::DoNotOptimize(segment->data);
    ++completed;  // dropping the segment here returns its buffer to the pool
  }
  int completed = 0;
  int failures = 0;
};

// Median seconds per segment of `op`.
template <typename Op>
double SecondsPerSegment(Op op) {
  return MedianSecondsPerCall(kRounds, kSegmentsPerRound, op);
}

// MB here is 10^6 bytes: 0.01 s per segment prints as 100.0 segments/s and 419.4 MB/s. The last
// column is time over baseline time, so higher is slower.
void Print(const char* what, double seconds, double baseline) {
  std::printf("%-34s %8.1f segments/s %9.1f MB/s  x MD5 alone %5.2f\n", what, 1.0 / seconds,
              kSegmentSize / seconds / 1e6, seconds / baseline);
}

}  // namespace

int main() {
  std::vector<uint8_t> bytes(kSegmentSize);
  // The low byte of i * 131 repeats every 256 bytes; the shifted term changes every 2048, so
  // neighbouring pieces differ. The pattern recurs after 512 KiB, making pieces 0 and 32 equal.
  for (uint32_t i = 0; i < kSegmentSize; ++i) bytes[i] = static_cast<uint8_t>((i * 131) ^ (i >> 11));
  // Computed once outside the timing; each context below carries it as the expected digest.
  const std::string checksum = vesk::HexDigest("md5", bytes.data(), bytes.size());

  double md5_seconds = SecondsPerSegment([&] {
    std::string digest = vesk::HexDigest("md5", bytes.data(), bytes.size());
    benchmark::DoNotOptimize(digest.data());
  });

  vesk::ChannelConfig config;
  vesk::SetLiveDefaultConfig(config, "");
  config.segment_generator.piece_default_size = kPieceSize;
  config.segment_generator.builder_timeout = 0;  // every sweep drops the finished builders
  config.memory_pool.size = 2 * kSegmentSize;
  uint32_t pool_size = config.memory_pool.size;
  vesk::MemoryPool pool(&pool_size, nullptr);
  pool.Initialize();
  CountingObserver observer;
  // Declared after the config, pool and observer it is given pointers to, so it is destroyed
  // before them.
  vesk::SegmentGenerator generator("bench", &config.segment_generator, &observer, &pool);

  // Lives outside the lambda so that each call assembles a segment under a new index.
  uint32_t index = 0;
  double assembly_seconds = SecondsPerSegment([&] {
    auto context = std::make_shared<vesk::SegmentContext>(index, kSegmentSize, 2000000, false, 0,
                                                          vesk::SegmentSource::Local, 1, "seg", checksum, "o");
    generator.AddContext(context);
    // Pieces go in order, 0 to 255; the last starts at byte 4177920 and ends exactly at the
    // segment's end.
    for (uint32_t piece = 0; piece < kSegmentSize / kPieceSize; ++piece) {
      generator.AddPiece(index, piece, bytes.data() + piece * kPieceSize, kPieceSize);
    }
    // Part of the timed work, once per segment.
    generator.builders().SweepIdle();
    ++index;
  });

  // Expects 7 * 20 = 140 completions, one for each timed call, before any figure is printed.
  if (observer.completed != kRounds * kSegmentsPerRound || observer.failures != 0) {
    std::printf("assembly went wrong: %d completed, %d failures\n", observer.completed, observer.failures);
    return 1;
  }
  std::printf("Assembly of %u-byte segments from %u-byte pieces on one core, median of %d rounds x %d segments\n",
              kSegmentSize, kPieceSize, kRounds, kSegmentsPerRound);
  Print("MD5 of the bytes alone (baseline)", md5_seconds, md5_seconds);
  Print("assembly with MD5 check", assembly_seconds, md5_seconds);
  std::printf("ratio assembly / MD5: %.2f (goal <= 1.50)\n", assembly_seconds / md5_seconds);
  return 0;
}
