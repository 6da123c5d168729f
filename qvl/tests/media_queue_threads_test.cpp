// The media queue between threads: reads copy payloads without the queue's lock while
// the gathering thread appends and trims. Run under ASan and TSan.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "channel/media_queue.h"
#include "media_test_units.h"

namespace qvl {
namespace {

using testunits::MediaFeed;

constexpr uint32_t kPayload = 2048;

// What one thread read through one reader.
struct Reading {
  uint32_t type = kMediaAny;
  std::vector<int64_t> sequences;
  bool intact = true;  // every payload as sent, every type the reader's
};

// Reads `type` until the producer is done and the queue has nothing more for it.
void ReadAll(CQVLMediaQueue& queue, const std::atomic<bool>& done, Reading& reading) {
  for (;;) {
    bool finished = done.load();
    QVL_MEDIA_DATA_EX out{};
    uint32_t rc = queue.GetData(reading.type, &out);
    if (rc == kResultQueueEmpty) {
      if (finished) return;
      std::this_thread::yield();
      continue;
    }
    bool ok = rc == 0 && out.length == kPayload && (reading.type == kMediaAny || out.type == reading.type);
    for (uint32_t i = 0; ok && i < out.length; ++i) {
      ok = out.data[i] == static_cast<uint8_t>(out.sequence * 7 + i);
    }
    if (!ok) reading.intact = false;
    reading.sequences.push_back(out.sequence);
    QVL_FreeMediaDataEx(&out);
  }
}

bool Increasing(const std::vector<int64_t>& sequences) {
  return std::adjacent_find(sequences.begin(), sequences.end(),
                            [](int64_t a, int64_t b) { return a >= b; }) == sequences.end();
}

// Video and audio appended by one thread (two video units to one audio unit) while two
// threads share the any reader and two more read video and audio, with peeks beside them.
// A small byte limit makes every append trim the oldest unit, often under a copy.
TEST(MediaQueueThreads, ReadsCopyingWhileAppendsTrimGetIntactUnitsInOrderAndEachOnce) {
  struct Case {
    bool trims;
  };
  const Case cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trims ? "trimming" : "keeping everything");
    constexpr int kUnits = 3000;
    CQVLMediaQueue queue(kOpModeNoFloors);
    if (c.trims) queue.SetDataLimit(int64_t{2} * kPayload);
    MediaFeed feed(kPayload);
    std::vector<CQVLStreamData*> units;
    std::vector<int64_t> video;
    std::vector<int64_t> audio;
    for (int i = 0; i < kUnits; ++i) {
      bool is_audio = i % 3 == 2;
      (is_audio ? audio : video).push_back(feed.next_sequence());
      units.push_back(is_audio ? feed.Audio() : feed.Video(i % 30 == 0));
      feed.Advance(10);
    }

    std::atomic<bool> done{false};
    std::vector<Reading> readings(4);
    readings[0].type = readings[1].type = kMediaAny;
    readings[2].type = kMediaVideo;
    readings[3].type = kMediaAudio;
    std::vector<std::thread> readers;
    for (Reading& reading : readings) readers.emplace_back([&] { ReadAll(queue, done, reading); });
    std::atomic<bool> peeks_intact{true};
    std::thread peeker([&] {
      while (!done.load()) {
        QVL_MEDIA_DATA_EX out{};
        if (queue.PeekAnyData(&out) == 0 && (out.length != kPayload || out.data[0] != static_cast<uint8_t>(out.sequence * 7))) {
          peeks_intact = false;
        }
        QVL_FreeMediaDataEx(&out);
      }
    });
    uint32_t appended = 0;
    for (CQVLStreamData* unit : units) appended |= queue.AddData(unit);
    done = true;
    for (std::thread& reader : readers) reader.join();
    peeker.join();

    EXPECT_EQ(appended, 0u);
    EXPECT_TRUE(peeks_intact);
    for (const Reading& reading : readings) {
      EXPECT_TRUE(reading.intact);
      // A trim under the video or audio reader puts both on a key frame, which may be
      // one they read already; the any reader only ever moves on.
      if (!c.trims || reading.type == kMediaAny) {
        EXPECT_TRUE(Increasing(reading.sequences));
      }
    }
    std::vector<int64_t> any = readings[0].sequences;
    any.insert(any.end(), readings[1].sequences.begin(), readings[1].sequences.end());
    std::sort(any.begin(), any.end());
    EXPECT_EQ(std::adjacent_find(any.begin(), any.end()), any.end()) << "a unit was read twice";
    if (!c.trims) {
      EXPECT_EQ(any.size(), static_cast<size_t>(kUnits));
      EXPECT_EQ(readings[2].sequences, video);
      EXPECT_EQ(readings[3].sequences, audio);
    }
  }
}

}  // namespace
}  // namespace qvl
