// Media units through the media queue, appended as the gathering thread appends them and
// read as the host reads them: units arrive already received (made outside the timed
// part, in batches of 1000, as the in-streams hand them over); each is appended, then
// taken out as a host record and freed. Two forms: one thread appending a batch and then
// reading it (the queue's own cost per unit), and the gathering thread appending while a
// reader thread polls (adds the contention of the one lock). The baseline is a plain
// memcpy of the same payload bytes out of the same units, measured in the same run.
// 100,000 units at 1 KiB and 64 KiB payloads; 30 video frames a second of media time with
// a key frame every 30, the default limits (the queue trims once it holds 60 s).
// Goal: at 64 KiB the queue moves at least half the units per second of the memcpy, in
// both forms, and it allocates no object per unit (objects counted by operator new; payloads come from
// malloc).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "channel/media_queue.h"
#include "wire/media_record.h"

// ThreadSanitizer's runtime defines operator new itself: under it objects are not counted.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUEUE_BENCH_COUNTS_OBJECTS 0
#endif
#endif
#ifndef QUEUE_BENCH_COUNTS_OBJECTS
#define QUEUE_BENCH_COUNTS_OBJECTS 1
#endif

namespace {

std::atomic<uint64_t> g_news{0};

}  // namespace

#if QUEUE_BENCH_COUNTS_OBJECTS
// Counts the objects the queue path creates (payload blocks come from malloc, not here).
// Kept out of line so that the compiler sees the pairs only as operator new and delete.
__attribute__((noinline)) void* operator new(size_t size) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace {

constexpr int kUnits = 100'000;
constexpr int kBatch = 1000;
constexpr int kRounds = 3;
constexpr int64_t kFrameTicks = 333'333;  // 100 ns units at 30 frames a second

struct Batch {
  std::vector<qvl::CQVLStreamData*> units;
  ~Batch() {
    for (qvl::CQVLStreamData* unit : units) delete unit;
  }
};

// Units as the receiver makes them: a buffer with the whole record, the fields read back.
bool MakeBatch(Batch& batch, int64_t first_sequence, uint32_t payload, const std::vector<uint8_t>& source) {
  for (int i = 0; i < kBatch; ++i) {
    int64_t sequence = first_sequence + i;
    QVL_MEDIA_DATA_EX record{};
    record.sequence = sequence;
    record.number = sequence;
    record.attributes = (sequence - 1) % 30 == 0 ? qvl::kMediaKeyFrame : 0;
    record.time1 = sequence * kFrameTicks;
    record.length = payload;
    record.data = const_cast<uint8_t*>(source.data());
    auto* unit = new qvl::CQVLStreamData(qvl::kMediaVideo, payload + qvl::kMediaRecordOverhead);
    batch.units.push_back(unit);
    if (!unit->valid() ||
        qvl::CQVLStreamData::SerializeMediaData({unit->buffer().data, unit->buffer().length}, &record, 0) != 0 ||
        unit->ReadReceived(0) != 0) {
      return false;
    }
  }
  return true;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same payload bytes, copied out of the same units.
double MemcpyBatch(const Batch& batch, std::vector<uint8_t>& destination) {
  auto start = std::chrono::steady_clock::now();
  for (const qvl::CQVLStreamData* unit : batch.units) {
    std::memcpy(destination.data(), unit->buffer().data + qvl::kMediaRecordHeadLength,
                unit->buffer().length - qvl::kMediaRecordOverhead);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  return Seconds(start);
}

// Appends the batch and reads it back, from one thread or from two; false when a unit
// went missing or came out of order.
bool QueueBatch(qvl::CQVLMediaQueue& queue, Batch& batch, uint32_t payload, bool threaded, double* seconds,
                uint64_t* news) {
  const int64_t last = batch.units.back()->sequence();
  std::atomic<bool> failed{false};
  int64_t expected = batch.units.front()->sequence();
  uint64_t news_before = g_news.load();
  auto append = [&] {
    for (qvl::CQVLStreamData*& unit : batch.units) {
      if (queue.AddData(unit) != 0) failed = true;
      unit = nullptr;  // the queue owns it now
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::thread producer;
  if (threaded) {
    producer = std::thread(append);
  } else {
    append();
  }
  while (expected <= last) {
    QVL_MEDIA_DATA_EX out{};
    uint32_t rc = queue.GetData(qvl::kMediaAny, &out);
    if (rc == qvl::kResultQueueEmpty && !failed) {
      std::this_thread::yield();
      continue;
    }
    if (rc != 0 || out.length != payload || out.sequence != expected) failed = true;
    QVL_FreeMediaDataEx(&out);
    if (failed) break;
    ++expected;
  }
  if (producer.joinable()) producer.join();
  *seconds += Seconds(start);
  *news += g_news.load() - news_before;
  batch.units.clear();
  return !failed;
}

struct Figures {
  double memcpy_seconds = 0;
  double queue_seconds = 0;
  double threaded_seconds = 0;
  uint64_t news = 0;
  uint64_t threaded_news = 0;
};

bool Run(uint32_t payload, Figures* figures) {
  std::vector<uint8_t> source(payload, 0x5A);
  std::vector<uint8_t> destination(payload);
  qvl::CQVLMediaQueue queue;
  qvl::CQVLMediaQueue threaded_queue;
  for (int b = 0; b < kUnits / kBatch; ++b) {
    Batch batch;
    if (!MakeBatch(batch, 1 + int64_t{b} * kBatch, payload, source)) return false;
    figures->memcpy_seconds += MemcpyBatch(batch, destination);
    if (!QueueBatch(queue, batch, payload, false, &figures->queue_seconds, &figures->news)) return false;
    Batch second;
    if (!MakeBatch(second, 1 + int64_t{b} * kBatch, payload, source)) return false;
    if (!QueueBatch(threaded_queue, second, payload, true, &figures->threaded_seconds, &figures->threaded_news)) return false;
  }
  return true;
}

}  // namespace

int main() {
  std::printf("Media queue: %d units per payload size, best of %d rounds\n", kUnits, kRounds);
  std::printf("%-8s %15s %15s %7s %16s %7s %14s\n", "payload", "memcpy units/s", "queue units/s", "ratio",
              "2 threads units/s", "ratio", "new() per unit");
  // new() per unit: the larger of the two forms (the two-thread form counts its threads too).
  bool goal = true;
  for (uint32_t payload : {1024u, 65536u}) {
    // Each form's best round on its own: the load of the machine varies between rounds.
    Figures best;
    Figures best_threaded;
    for (int r = 0; r < kRounds; ++r) {
      Figures figures;
      if (!Run(payload, &figures)) {
        std::printf("queue run failed at %u bytes: a unit went missing or out of order\n", payload);
        return 1;
      }
      if (r == 0 || figures.queue_seconds / figures.memcpy_seconds < best.queue_seconds / best.memcpy_seconds) {
        best = figures;
      }
      if (r == 0 ||
          figures.threaded_seconds / figures.memcpy_seconds < best_threaded.threaded_seconds / best_threaded.memcpy_seconds) {
        best_threaded = figures;
      }
    }
    double ratio = best.memcpy_seconds / best.queue_seconds;
    double threaded_ratio = best_threaded.memcpy_seconds / best_threaded.threaded_seconds;
    std::printf("%-8u %15.0f %15.0f %7.2f %16.0f %7.2f %14.3f\n", payload, kUnits / best.memcpy_seconds,
                kUnits / best.queue_seconds, ratio, kUnits / best_threaded.threaded_seconds, threaded_ratio,
                static_cast<double>(std::max(best.news, best_threaded.threaded_news)) / kUnits);
    if (payload == 65536u && (ratio < 0.5 || threaded_ratio < 0.5)) goal = false;
  }
  if (!QUEUE_BENCH_COUNTS_OBJECTS) std::printf("objects per unit are not counted under ThreadSanitizer\n");
  std::printf("goal at 65536 bytes: queue / memcpy >= 0.50 on one thread and on two: %s\n", goal ? "met" : "not met");
  return 0;
}
