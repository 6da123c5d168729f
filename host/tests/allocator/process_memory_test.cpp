// Halvane's ended sessions in miniature, through the allocator set-up and the release the
// program makes: rounds of sessions whose threads come and go, each with a muxer buffer,
// media units handed over from a channel thread and fragments that grow as they are
// written, leave the resident size near where it stood before the first round once their
// threads have ended. Built without a sanitizer in every build (a sanitizer's allocator
// replaces the C library's), so that the sanitizer builds CI runs check it too.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/process_memory.h"

namespace {

constexpr size_t kMuxerBufferBytes = 0x500000;  // the muxer's output buffer
constexpr int kSessions = 16;                   // as many as the session table holds
constexpr int kFragments = 16;
constexpr int kUnitsPerFragment = 50;           // 2 s of 25 frames
constexpr size_t kKeptFragments = 10;           // the newest fragments a session keeps
constexpr int kRounds = 4;

int64_t ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      int64_t kib = -1;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

// Media units of a few to some tens of KiB, sized by frame type (one key frame a fragment).
size_t UnitBytes(int session, int fragment, int unit) {
  if (unit == 0) return 48 * 1024 + static_cast<size_t>((session * 7 + fragment * 13) % 16) * 1024;
  return 2 * 1024 + static_cast<size_t>((session * 31 + fragment * 17 + unit * 11) % 12) * 1024;
}

// One session: its channel thread allocates the units, the session's own thread muxes them
// into fragments (written into a buffer the muxer holds) and keeps the newest; when the
// session ends, both threads end and everything they held is freed.
void RunSession(int session) {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::unique_ptr<uint8_t[]>> units;
  std::deque<size_t> unit_sizes;
  bool done = false;
  std::thread channel([&] {
    for (int f = 0; f < kFragments; ++f) {
      for (int u = 0; u < kUnitsPerFragment; ++u) {
        const size_t bytes = UnitBytes(session, f, u);
        auto unit = std::make_unique<uint8_t[]>(bytes);
        std::memset(unit.get(), u, bytes);
        std::lock_guard<std::mutex> guard(lock);
        units.push_back(std::move(unit));
        unit_sizes.push_back(bytes);
        ready.notify_one();
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    done = true;
    ready.notify_one();
  });

  void* muxer_buffer = nullptr;
  ASSERT_EQ(::posix_memalign(&muxer_buffer, 64, kMuxerBufferBytes), 0);
  std::memset(muxer_buffer, 0, kMuxerBufferBytes);
  std::deque<std::shared_ptr<std::vector<uint8_t>>> kept;
  auto fragment = std::make_shared<std::vector<uint8_t>>();
  int written = 0;
  for (;;) {
    std::unique_ptr<uint8_t[]> unit;
    size_t bytes = 0;
    {
      std::unique_lock<std::mutex> guard(lock);
      ready.wait(guard, [&] { return !units.empty() || done; });
      if (units.empty()) break;
      unit = std::move(units.front());
      bytes = unit_sizes.front();
      units.pop_front();
      unit_sizes.pop_front();
    }
    std::memcpy(muxer_buffer, unit.get(), bytes);
    fragment->insert(fragment->end(), unit.get(), unit.get() + bytes);
    if (++written % kUnitsPerFragment == 0) {
      kept.push_back(std::move(fragment));
      if (kept.size() > kKeptFragments) kept.pop_front();
      fragment = std::make_shared<std::vector<uint8_t>>();
    }
  }
  channel.join();
  std::free(muxer_buffer);
}

TEST(ProcessMemory, ThreadsThatComeAndGoGiveBackWhatTheirSessionsHeld) {
  // As the program's main does, before any thread.
  ConfigureAllocator();
  const int64_t baseline = ResidentKib();
  ASSERT_GT(baseline, 0);
  // A round's sessions hold about 190 MiB at once; what they leave must not stay. The arenas'
  // own heads stay, about 130 KiB each.
  constexpr int64_t kBoundKib = 4 * 1024;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> sessions;
    for (int s = 0; s < kSessions; ++s) sessions.emplace_back(RunSession, round * kSessions + s);
    for (auto& session : sessions) session.join();
    // As the feed monitor does once it has closed ended feeds.
    ReleaseFreedMemory();
    const int64_t resident = ResidentKib();
    std::printf("round %d: %lld KiB, before the first %lld KiB\n", round, static_cast<long long>(resident),
                static_cast<long long>(baseline));
    EXPECT_LE(resident, baseline + kBoundKib) << "round " << round;
  }
}

}  // namespace
