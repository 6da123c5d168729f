/*
 * Stores segments in a segment manager and checks how they are read, kept or evicted by count, by
 * bytes or by a short memory pool. Evictions, failed reads and the last subscriber's release reach
 * the observer, while playback results and subscriber releases also go as records to a log
 * endpoint. Some tests read or release on other threads, so they rely on timing as well as on
 * values.
 */
#include "segment/segment_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "memory/memory_pool.h"
#include "recording_endpoint.h"
#include "segment/subscriber.h"
#include "segment_test_support.h"
#include "server/log_record.h"
#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A stored segment of `size` pattern bytes from `pool`.
std::shared_ptr<Segment> MakeSegment(MemoryPool& pool, uint32_t index, uint32_t size) {
  auto segment = std::make_shared<Segment>(index, 2000000, &pool);
  segment->data = pool.Allocate(size);
  if (segment->data == nullptr) return nullptr;
  segment->size = size;
  std::vector<uint8_t> bytes = test::PatternBytes(size, static_cast<uint8_t>(index));
  std::memcpy(segment->data, bytes.data(), size);
  return segment;
}

std::vector<std::string> Descriptions(const test::RecordingEndpoint& log) {
  std::vector<std::string> out;
  for (const Message& message : log.Received()) {
    auto document = DecodeLogDocument(message);
    // Other message ids and undecodable documents are skipped, but a decoded record must carry
    // channel "ch", so a test using another channel has to read the log before that channel
    // reports.
    if (message.id != 10 || !document) continue;
    EXPECT_EQ(document->value("channel", ""), "ch");
    out.push_back(document->value("desc", ""));
  }
  std::sort(out.begin(), out.end());  // the router keeps no order between messages
  return out;
}

class SegmentManagerTest : public ::testing::Test {
 protected:
  // Managers are locals of the test bodies, so they are destroyed before the pool, settings and
  // observer they point to.
  SegmentManagerTest() : pool(&pool_size, nullptr) {}

  uint32_t pool_size = 0;
  MemoryPool pool;
  test::LiveConfig live;
  SegmentManagerSettings& settings = live.config.segment_manager;
  test::RecordingManagerObserver observer;
};

TEST_F(SegmentManagerTest, CountBoundEvictsTheOldest) {
  SegmentManager manager("ch", &observer, &settings, &pool, false);
  // The eleventh segment exceeds the default bound of ten, so index 1 goes. Sizes are 100 + index,
  // hence the reported pair 1 and 101.
  for (uint32_t index = 1; index <= 11; ++index) manager.AddSegment(MakeSegment(pool, index, 100 + index));
  EXPECT_EQ(manager.segment_count(), 10u);
  EXPECT_EQ(observer.Removed(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 101}}));
  EXPECT_EQ(manager.PeekSegment(1), nullptr);
  manager.AddSegment(MakeSegment(pool, 0, 50));  // older than all: goes at once
  EXPECT_EQ(observer.Removed().back(), std::make_pair(0u, 50u));
  EXPECT_EQ(manager.segment_count(), 10u);
  // A second segment for a stored index is dropped; the first stays.
  manager.AddSegment(MakeSegment(pool, 5, 999));
  EXPECT_EQ(manager.PeekSegment(5)->size, 105u);
}

TEST_F(SegmentManagerTest, ByteBoundHoldsForEveryKind) {
  LiveU32 limit{3000};
  for (bool keep_all : {false, true}) {
    SCOPED_TRACE(keep_all);
    test::RecordingManagerObserver local;
    SegmentManager manager("ch", &local, &settings, &pool, keep_all, &limit);
    for (uint32_t index = 1; index <= 6; ++index) {
      // The limit holds after every insertion, not just at the end. Three segments fill it
      // exactly, so 4, 5 and 6 push out 1, 2 and 3, whatever keep_all says.
      manager.AddSegment(MakeSegment(pool, index, 1000));
      EXPECT_LE(manager.stored_bytes(), limit.load());
    }
    EXPECT_EQ(manager.segment_count(), 3u);
    EXPECT_EQ(local.Removed().size(), 3u);
    EXPECT_NE(manager.PeekSegment(6), nullptr);
    EXPECT_EQ(manager.PeekSegment(3), nullptr);
  }
}

TEST_F(SegmentManagerTest, KeepAllIgnoresTheCountAndShortage) {
  SegmentManager manager("ch", &observer, &settings, &pool, true);
  for (uint32_t index = 0; index < 25; ++index) manager.AddSegment(MakeSegment(pool, index, 10));
  EXPECT_EQ(manager.segment_count(), 25u);
  // keep_all turns off eviction on shortage as well as the count bound; the byte limit, not given
  // here, would still apply.
  manager.OnMemoryShortage();
  EXPECT_EQ(manager.segment_count(), 25u);
  EXPECT_TRUE(observer.Removed().empty());
}

// A pool that runs short asks the manager, which gives back the oldest segments until
// the block fits.
TEST_F(SegmentManagerTest, PoolShortageEvictsTheOldest) {
  uint32_t size = 4000;
  MemoryPool bounded(&size, nullptr);
  bounded.Initialize();
  // Passing the pool to the manager is enough for the pool to ask it for memory; no further
  // registration is needed.
  SegmentManager manager("ch", &observer, &settings, &bounded, false);
  for (uint32_t index = 1; index <= 3; ++index) manager.AddSegment(MakeSegment(bounded, index, 1000));
  // Payload sizes alone do not predict the evictions: dropping segment 1 would leave 4000 - 2000 =
  // 2000 bytes, yet segment 2 goes as well.
  uint8_t* block = bounded.Allocate(2000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(observer.Removed(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1000}, {2, 1000}}));
  EXPECT_EQ(manager.segment_count(), 1u);
  bounded.Free(block);
  // Nothing left to evict: the pool gives up instead of asking for ever.
  manager.OnMemoryShortage();
  EXPECT_EQ(manager.segment_count(), 0u);
  manager.OnMemoryShortage();
  EXPECT_EQ(bounded.Allocate(5000), nullptr);
}

TEST_F(SegmentManagerTest, ReaderWaitsForTheSegmentAndRecordsIt) {
  test::RecordingEndpoint log("Log Server");
  SegmentManager manager("ch", &observer, &settings, &pool, false);
  auto reader = std::async(std::launch::async, [&] { return manager.GetSegment(5, 3000); });
  std::this_thread::sleep_for(200ms);  // let the reader block first; not an assertion
  auto stored = MakeSegment(pool, 5, 777);
  manager.AddSegment(stored);
  std::unique_ptr<Chunk> chunk = reader.get();
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->index, 5u);
  EXPECT_EQ(chunk->size, 777u);
  EXPECT_EQ(chunk->tag, 2000000u);
  EXPECT_EQ(0, std::memcmp(chunk->bytes.data(), stored->data, 777));
  ASSERT_TRUE(log.WaitFor(1, 5s));
  EXPECT_EQ(Descriptions(log), (std::vector<std::string>{"playback success. 5"}));
}

TEST_F(SegmentManagerTest, MissingSegmentFailsAfterTheTimeout) {
  test::RecordingEndpoint log("Log Server");
  SegmentManager manager("ch", &observer, &settings, &pool, false);
  auto empty = std::make_shared<Segment>(2, 0, &pool);  // stored without data
  manager.AddSegment(empty);

  auto start = std::chrono::steady_clock::now();
  // With a timeout of 0, an absent segment and one without data both fail at once and count as not
  // found.
  EXPECT_EQ(manager.GetSegment(1, 0), nullptr);
  EXPECT_EQ(manager.GetSegment(2, 0), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager.GetSegment(3, 150), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(observer.NotFound(), (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_TRUE(log.WaitFor(3, 5s));
  // The failure text has two spaces before the index, the success text one, and the comparison is
  // exact.
  EXPECT_EQ(Descriptions(log),
            (std::vector<std::string>{"playback failed.  1", "playback failed.  2", "playback failed.  3"}));
}

// Readers of other segments must not swallow the wake-up meant for this one.
TEST_F(SegmentManagerTest, EveryWaiterSeesItsSegmentAtOnce) {
  SegmentManager manager("ch", &observer, &settings, &pool, false);
  // Declared after the manager, so on an early return the futures' destructors wait for the
  // readers while the manager still exists.
  std::vector<std::future<std::unique_ptr<Chunk>>> others;
  for (uint32_t index = 100; index < 106; ++index) {
    others.push_back(std::async(std::launch::async, [&manager, index] { return manager.GetSegment(index, 4000); }));
  }
  auto mine = std::async(std::launch::async, [&] { return manager.GetSegment(5, 4000); });
  std::this_thread::sleep_for(200ms);
  auto stored_at = std::chrono::steady_clock::now();
  manager.AddSegment(MakeSegment(pool, 5, 10));
  ASSERT_NE(mine.get(), nullptr);
  // The reader's 4000 ms began about 200 ms before the store, so one that missed the wake-up and
  // woke at its deadline would take about 3800 ms and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - stored_at, 1500ms);
  // Lets the other readers return now instead of at their timeout. With segment 5 this makes
  // seven, under the count bound, so none is evicted before it is read.
  for (uint32_t index = 100; index < 106; ++index) manager.AddSegment(MakeSegment(pool, index, 10));
  for (auto& other : others) EXPECT_NE(other.get(), nullptr);
}

TEST_F(SegmentManagerTest, SubscribersRegisterAndTheLastOneReports) {
  test::RecordingEndpoint log("Log Server");
  test::RecordingManagerObserver other_observer;
  SegmentManager manager("ch", &observer, &settings, &pool, false);
  SegmentManager other("other", &other_observer, &settings, &pool, false);
  auto first = manager.CreateSubscriber(SegmentManager::kLiveSubscriber);
  auto second = other.CreateSubscriber(SegmentManager::kVodSubscriber);
  ASSERT_TRUE(first && second);
  // Ids come from one sequence shared by both managers.
  EXPECT_EQ(static_cast<Subscriber*>(second.get())->id(), static_cast<Subscriber*>(first.get())->id() + 1);
  EXPECT_EQ(manager.CreateSubscriber(2), nullptr);
  EXPECT_EQ(manager.subscriber_count(), 1u);

  auto third = manager.CreateSubscriber(SegmentManager::kLiveSubscriber);
  third.reset();
  // The first subscriber still exists, so this release is logged with 1 remaining but does not
  // reach the observer.
  EXPECT_EQ(observer.released.load(), 0);
  first.reset();
  EXPECT_EQ(observer.released.load(), 1);
  EXPECT_FALSE(manager.ReleaseSubscriber(12345));
  ASSERT_TRUE(log.WaitFor(2, 5s));
  EXPECT_EQ(Descriptions(log), (std::vector<std::string>{"Subscriber Released. Remaining count : 0",
                                                         "Subscriber Released. Remaining count : 1"}));
  // Released after the log was read, because Descriptions accepts records of channel "ch" and no
  // other.
  second.reset();
  EXPECT_EQ(other_observer.released.load(), 1);
}

// The channel manager destroys a channel as soon as its count reads 0, from its own
// thread: the last subscriber's release must be over by then, callback included.
TEST_F(SegmentManagerTest, LastReleaseFinishesBeforeTheCountReadsZero) {
  class SlowObserver : public test::RecordingManagerObserver {
   public:
    // Signals before sleeping, so the test thread asks for the count while the callback is still
    // running. A promise can be set once, so a second call would throw.
    void OnSubscribersReleased() override {
      entered.set_value();
      std::this_thread::sleep_for(100ms);
      returned = true;
    }
    std::promise<void> entered;
    std::atomic<bool> returned{false};
  } slow;
  auto manager = std::make_unique<SegmentManager>("ch", &slow, &settings, &pool, false);
  auto subscriber = manager->CreateSubscriber(SegmentManager::kLiveSubscriber);
  ASSERT_NE(subscriber, nullptr);
  std::thread host([&] { subscriber.reset(); });
  slow.entered.get_future().wait();
  // This call has to wait for the running release to end; returning 0 earlier would find the flag
  // on the next line still false.
  EXPECT_EQ(manager->subscriber_count(), 0u);
  EXPECT_TRUE(slow.returned.load());
  // The host thread may still be returning from its reset here, so the release must not touch the
  // manager once the count has read 0. Joining first would hide such an access.
  manager.reset();
  host.join();
}

}  // namespace
}  // namespace vesk
