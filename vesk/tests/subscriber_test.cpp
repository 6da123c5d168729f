/*
 * Checks how the two kinds of subscriber, both created by a SegmentManager, hand out stored
 * segments as chunks. The live one answers at once from the stored copy and reports seeks to the
 * manager's observer. The VOD one buffers in a thread of its own, so a null answer can mean "not
 * yet" and the tests poll. Managers and subscribers are local to each test and go before the
 * fixture's pool, settings and observer, to which the manager holds pointers.
 */
#include "segment/live_subscriber.h"
#include "segment/vod_subscriber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "memory/memory_pool.h"
#include "segment/segment_manager.h"
#include "segment_test_support.h"
#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

class SubscriberTest : public ::testing::Test {
 protected:
  SubscriberTest() : pool(&pool_size, nullptr) {}

  // Content and tag both derive from the index, so a chunk of the wrong segment is noticed: index
  // 3 has tag 1003 and the pattern for 3.
  void Store(SegmentManager& manager, uint32_t index) {
    auto segment = std::make_shared<Segment>(index, 1000 + index, &pool);
    std::vector<uint8_t> bytes = test::PatternBytes(300, static_cast<uint8_t>(index));
    segment->data = pool.Allocate(300);
    segment->size = 300;
    std::memcpy(segment->data, bytes.data(), 300);
    manager.AddSegment(segment);
  }

  // Declared before pool, whose constructor takes its address.
  uint32_t pool_size = 0;
  MemoryPool pool;
  test::LiveConfig live;
  // Refers into live, so it must be declared after it. A change made here reaches managers through
  // the pointer they are given.
  SegmentManagerSettings& settings = live.config.segment_manager;
  test::RecordingManagerObserver observer;
};

// A seek is a first request or a forward skip: 103 after 101 counts, while a repeat, the next
// index or a step back does not. A step back also leaves the position, so 102 after 103 stays at
// 103. Index 1 after 0 is reported, unlike 101 after 100. At 0xFFFFFFFF a repeat must not pass for
// a jump through overflow.
TEST_F(SubscriberTest, LiveReportsSeeksFromTable) {
  struct Case {
    std::vector<uint32_t> requests;
    std::vector<uint32_t> seeks;
    uint32_t position;
  };
  const Case cases[] = {
      {{100, 101, 101, 103, 102}, {100, 103}, 103},
      {{0, 1, 2}, {0, 1}, 2},
      {{5, 3, 6}, {5}, 6},
      {{0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFE}, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    // A fresh observer for each case, so seeks do not carry over.
    test::RecordingManagerObserver local;
    SegmentManager manager("ch", &local, &settings, &pool, false);
    auto subscriber = manager.CreateSubscriber(SegmentManager::kLiveSubscriber);
    for (uint32_t index : c.requests) EXPECT_EQ(subscriber->GetSegment(index, 0), nullptr);
    EXPECT_EQ(local.Seeked(), c.seeks) << c.requests.front();
    EXPECT_EQ(static_cast<Subscriber*>(subscriber.get())->position(), c.position);
    EXPECT_EQ(subscriber->GetNextSegment(), nullptr);
  }
}

TEST_F(SubscriberTest, LiveReturnsTheStoredCopy) {
  SegmentManager manager("ch", &observer, &settings, &pool, false);
  Store(manager, 3);
  auto subscriber = manager.CreateSubscriber(SegmentManager::kLiveSubscriber);
  std::unique_ptr<Chunk> chunk = subscriber->GetSegment(3, 1000);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->bytes, test::PatternBytes(300, 3));
  EXPECT_EQ(chunk->tag, 1003u);
}

// Index 0 is a segment like any other: a play from the start gets 0, 1, 2.
TEST_F(SubscriberTest, VodReadsFromIndexZero) {
  SegmentManager manager("ch", &observer, &settings, &pool, true);
  for (uint32_t index = 0; index < 3; ++index) Store(manager, index);
  auto subscriber = manager.CreateSubscriber(SegmentManager::kVodSubscriber);

  std::unique_ptr<Chunk> chunk;
  // The assignment inside the predicate keeps the chunk; asking again after a success could give a
  // different answer.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (chunk = subscriber->GetSegment(0, 0)) != nullptr; }, 5s));
  std::vector<uint32_t> got{chunk->index};
  for (int i = 0; i < 2; ++i) {
    // A null answer must not move the position, or polling would skip an index and the order 0, 1,
    // 2 would break.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (chunk = subscriber->GetNextSegment()) != nullptr; }, 5s));
    got.push_back(chunk->index);
    EXPECT_EQ(chunk->bytes, test::PatternBytes(300, static_cast<uint8_t>(chunk->index)));
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(subscriber->GetNextSegment(), nullptr);  // 3 was never stored
}

// A request away from the current position must move the buffering there: 7 comes after 1 without
// 2 to 6, and reading goes on with 8.
TEST_F(SubscriberTest, VodRebasesOnAJump) {
  SegmentManager manager("ch", &observer, &settings, &pool, true);
  for (uint32_t index = 0; index < 10; ++index) Store(manager, index);
  auto subscriber = manager.CreateSubscriber(SegmentManager::kVodSubscriber);
  auto* base = static_cast<Subscriber*>(subscriber.get());
  std::unique_ptr<Chunk> chunk;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (chunk = subscriber->GetSegment(1, 0)) != nullptr; }, 5s));
  EXPECT_EQ(chunk->index, 1u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (chunk = subscriber->GetSegment(7, 0)) != nullptr; }, 5s));
  EXPECT_EQ(chunk->index, 7u);
  // For VOD the position is the next index to read, while the live subscriber's is the highest one
  // requested.
  EXPECT_EQ(base->position(), 8u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (chunk = subscriber->GetNextSegment()) != nullptr; }, 5s));
  EXPECT_EQ(chunk->index, 8u);
}

TEST_F(SubscriberTest, DestroyingInterruptsTheBufferingWait) {
  // Both intervals are long, so whichever the thread waits on, the 5 s limit below holds only if
  // destruction wakes it.
  settings.subscriber.fast_buffering_interval = 60000;
  settings.subscriber.base_buffering_interval = 60000;
  SegmentManager manager("ch", &observer, &settings, &pool, true);
  auto subscriber = manager.CreateSubscriber(SegmentManager::kVodSubscriber);
  EXPECT_EQ(subscriber->GetSegment(0, 0), nullptr);
  std::this_thread::sleep_for(100ms);  // let the thread reach its long wait
  auto start = std::chrono::steady_clock::now();
  subscriber.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The observer hears of the release once.
  EXPECT_EQ(observer.released.load(), 1);
}

}  // namespace
}  // namespace vesk
