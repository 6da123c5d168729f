/*
 * Runs the work queue with callbacks that count, block, throw, stop or destroy it, and checks from
 * outside what was delivered, in what order and on how many threads. A test builds a queue over a
 * callback, pushes numbered items and lets Stop or the destructor drain it before it compares
 * counters. Gate pins a worker at a known point and has to be opened before the queue is drained,
 * or the drain would wait without end. Concurrency records the highest number of callbacks inside
 * at once. State shared with workers is atomic, locked, or read after the drain.
 */
#include "core/tasker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/process.h"
#include "wex/scope_exit.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// A latch that callbacks block on until the test opens it.
class Gate {
 public:
  void Open() {
    {
      // Set under the lock, so a thread between its check and its sleep in Pass cannot miss the
      // wake-up.
      std::lock_guard guard(lock_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock guard(lock_);
    // The predicate covers spurious wake-ups and a gate opened early: open_ is not set back, so
    // later passes return at once.
    cv_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Tracks how many callbacks run at the same time.
class Concurrency {
 public:
  void Enter() {
    int now = ++running_;
    int seen = peak_.load();
    // A failed exchange reloads seen, so the loop ends once another thread has stored a higher
    // peak. With now 3 and seen 1, a 4 stored in between makes seen 4 and nothing is written.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --running_; }
  int peak() const { return peak_.load(); }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
};

TEST(TaskerTest, LaneCountFromTheHardwareIsClampedToOneToFour) {
  struct Case {
    uint32_t requested;
    unsigned hardware;
    uint32_t lanes;
  };
  // A request of 0 takes the hardware count, held between 1 and 4: 8 gives 4, and 0 (count
  // unknown) gives 1. An explicit request is not clamped, so 6 on 2 hardware threads stays 6.
  const Case cases[] = {{0, 8, 4}, {0, 0, 1}, {0, 3, 3}, {0, 1, 1}, {0, 4, 4},
                        {1, 8, 1}, {2, 0, 2}, {6, 2, 6}};
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveLaneCount(c.requested, c.hardware), c.lanes)
        << "requested " << c.requested << ", hardware " << c.hardware;
  }
  Tasker<int> hardware_queue([](int) {}, 0);
  EXPECT_GE(hardware_queue.lane_count(), 1u);
  EXPECT_LE(hardware_queue.lane_count(), 4u);
}

TEST(TaskerTest, OneLaneHandsItemsOverInPushOrderOneAtATime) {
  constexpr int kItems = 1000;
  std::vector<int> seen;
  Concurrency concurrency;
  auto record = [&](int item) {
    concurrency.Enter();
    seen.push_back(item);  // only ever touched by the one worker
    concurrency.Leave();
  };
  {
    Tasker<int> multi_one_lane(record, 1);
    for (int i = 0; i < kItems; ++i) multi_one_lane.Push(i);
    // Stop returns after the worker has drained the lane, so seen can be read below without a
    // lock.
    multi_one_lane.Stop();
  }
  std::vector<int> single_seen;
  {
    Tasker<int, true> single([&](int item) {
      concurrency.Enter();
      single_seen.push_back(item);
      concurrency.Leave();
    });
    // The end of this scope destroys the queue, which delivers what is left before the sizes are
    // compared.
    for (int i = 0; i < kItems; ++i) single.Push(i);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kItems));
  ASSERT_EQ(single_seen.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(seen[i], i);
    ASSERT_EQ(single_seen[i], i);
  }
  // The two queues live one after the other, so sharing one counter still gives a peak of 1.
  EXPECT_EQ(concurrency.peak(), 1);
}

TEST(TaskerTest, IdleWorkerTakesWorkFromLanesWhoseWorkersAreBusy) {
  // Three workers block on their first item; the fourth must take every later item,
  // wherever the rotation put it.
  constexpr int kBlockers = 3;
  constexpr int kLater = 40;
  Gate gate;
  std::atomic<int> blocked{0};
  std::atomic<int> done{0};
  Concurrency concurrency;
  std::mutex threads_lock;
  std::set<std::thread::id> later_threads;
  // Declared after what the callback captures, so the workers are finished before those objects
  // go. The scope guard below comes later still and opens the gate before the queue's destructor
  // waits.
  Tasker<int> queue(
      [&](int item) {
        concurrency.Enter();
        if (item < 0) {
          ++blocked;
          gate.Pass();
        } else {
          std::lock_guard guard(threads_lock);
          later_threads.insert(std::this_thread::get_id());
          ++done;
        }
        concurrency.Leave();
      },
      4);
  // Opened however the test leaves, so that no worker stays blocked.
  wex::ScopeExit open_at_exit([&] { gate.Open(); });
  for (int i = 0; i < kBlockers; ++i) queue.Push(-1);
  // The later items may go in only once three workers are stuck; otherwise a second worker could
  // take some and later_threads would hold two ids.
  ASSERT_TRUE(WaitUntil([&] { return blocked.load() == kBlockers; }, 30s)) << blocked.load();
  for (int i = 0; i < kLater; ++i) queue.Push(i);
  EXPECT_TRUE(WaitUntil([&] { return done.load() == kLater; }, 30s)) << done.load();
  // Read without the lock: an insert comes before its ++done, so a count of 40 means the set is
  // complete.
  EXPECT_EQ(later_threads.size(), 1u);
  gate.Open();
  queue.Stop();
  EXPECT_EQ(done.load(), kLater);
  // Three callbacks held at the gate plus the one running later items.
  EXPECT_EQ(concurrency.peak(), 4);
}

TEST(TaskerTest, BlockedFirstItemDoesNotHoldUpTheOtherLanes) {
  Gate gate;
  std::atomic<int> done{0};
  Tasker<int> queue(
      [&](int item) {
        if (item == 0) gate.Pass();
        else ++done;
      },
      4);
  for (int i = 0; i < 200; ++i) queue.Push(i);
  // The gate is still shut here, so items queued behind item 0 must have been taken by other
  // workers.
  EXPECT_TRUE(WaitUntil([&] { return done.load() == 199; }, 10s)) << done.load();
  gate.Open();
}

TEST(TaskerTest, StopDeliversWhatWasQueuedAndDropsLaterPushes) {
  for (uint32_t lanes : {1u, 4u}) {
    SCOPED_TRACE(lanes);
    Gate gate;
    std::atomic<bool> first_running{false};
    std::atomic<int> delivered{0};
    std::atomic<int> late_delivered{0};
    Tasker<int> queue(
        [&](int item) {
          if (item == 0) {
            first_running = true;
            gate.Pass();
          }
          if (item >= 100) ++late_delivered;
          else ++delivered;
        },
        lanes);
    wex::ScopeExit open_at_exit([&] { gate.Open(); });
    queue.Push(0);
    // Item 0 must already hold a worker, so that Stop meets a callback in progress.
    ASSERT_TRUE(WaitUntil([&] { return first_running.load(); }, 10s));
    // With one lane the ten wait behind the blocked item; with four the other workers
    // may already take some: either way all of them are delivered by the time Stop returns.
    for (int i = 1; i <= 10; ++i) queue.Push(i);
    int delivered_at_return = -1;
    // Stop blocks until item 0 is through the gate, so it gets its own thread while this one opens
    // the gate.
    std::thread stopper([&] {
      queue.Stop();
      delivered_at_return = delivered.load();
    });
    gate.Open();
    stopper.join();
    // Items 0 to 10; the join makes the plain int readable here.
    EXPECT_EQ(delivered_at_return, 11);
    queue.Push(100);
    queue.Stop();  // a second Stop returns at once
    EXPECT_EQ(late_delivered.load(), 0);
  }
}

TEST(TaskerTest, StopFromInsideTheCallbackDrainsAndDropsWhatComesAfter) {
  std::atomic<int> delivered{0};
  std::atomic<int> late_delivered{0};
  // Set before the first Push, so the callback does not meet a null pointer.
  Tasker<int>* self = nullptr;
  // Keeps item 0 from calling Stop until items 1 to 5 are queued; otherwise they could be dropped
  // as late pushes.
  Gate queued;
  Tasker<int> queue(
      [&](int item) {
        if (item == 0) {
          queued.Pass();
          self->Stop();  // cannot wait for itself: only closes the queue
          self->Push(100);
        }
        if (item >= 100) ++late_delivered;
        else ++delivered;
      },
      1);
  self = &queue;
  queue.Push(0);
  for (int i = 1; i <= 5; ++i) queue.Push(i);
  queued.Open();
  // The queue is already closed, yet this call still waits for the worker to finish all six items.
  queue.Stop();
  EXPECT_EQ(delivered.load(), 6);
  EXPECT_EQ(late_delivered.load(), 0);
}

TEST(TaskerTest, QueueDestroyedFromItsOwnCallbackStillDeliversWhatWasQueued) {
  std::atomic<int> delivered{0};
  std::atomic<bool> destroyed{false};
  // The callback lives inside the queue, so it holds a weak pointer; a shared one would make the
  // queue keep itself alive.
  auto holder = std::make_shared<std::unique_ptr<Tasker<int>>>();
  Gate queued;
  *holder = std::make_unique<Tasker<int>>(
      [holder_weak = std::weak_ptr(holder), &delivered, &destroyed, &queued](int item) {
        if (item == 0) {
          queued.Pass();
          // Runs the queue's destructor on its own worker. The callback goes on to use its
          // captures afterwards, so these must outlive the queue object.
          if (auto h = holder_weak.lock()) h->reset();
          destroyed = true;
        }
        ++delivered;
      },
      1);
  (*holder)->Push(0);
  // Pushed before the gate opens, because after that *holder may be null at any moment.
  for (int i = 1; i <= 3; ++i) (*holder)->Push(i);
  queued.Open();
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load() && delivered.load() == 4; }, 10s));
  holder.reset();
  // The detached worker ends on its own after its lane ran dry.
}

TEST(TaskerTest, CallbackErrorsNeitherEndTheWorkerNorReachStop) {
  for (uint32_t lanes : {1u, 4u}) {
    SCOPED_TRACE(lanes);
    std::atomic<int> delivered{0};
    auto queue = std::make_unique<Tasker<int>>(
        [&](int item) {
          // Counted before the throw, so failing items show up too: of 30, ten throw an exception
          // object, ten throw an int and ten return normally.
          ++delivered;
          if (item % 3 == 0) throw std::runtime_error("bad item");
          if (item % 3 == 1) throw 42;  // not even a std::exception
        },
        lanes);
    for (int i = 0; i < 30; ++i) queue->Push(i);
    EXPECT_NO_THROW(queue->Stop());
    EXPECT_EQ(delivered.load(), 30);
    EXPECT_NO_THROW(queue.reset());
  }
  std::atomic<int> single_delivered{0};
  {
    Tasker<int, true> single([&](int) {
      ++single_delivered;
      throw std::logic_error("always");
    });
    for (int i = 0; i < 5; ++i) single.Push(i);
  }
  EXPECT_EQ(single_delivered.load(), 5);
}

TEST(TaskerTest, QueuesOfCallablesRunEachItem) {
  std::atomic<int> ran{0};
  {
    // No callback is given: the items themselves are called. Both queues drain at the end of the
    // scope, giving 50 + 50 runs.
    Tasker<std::function<void()>> pool(2);
    Tasker<std::function<void()>, true> single;
    for (int i = 0; i < 50; ++i) {
      pool.Push([&] { ++ran; });
      single.Push([&] { ++ran; });
    }
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(TaskerTest, ConcurrentPushersLoseAndDuplicateNothing) {
  constexpr int kPushers = 4;
  constexpr int kEach = 5000;
  std::vector<std::atomic<int>> hits(kPushers * kEach);
  {
    Tasker<int> queue([&](int item) { ++hits[item]; }, 4);
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p) {
      pushers.emplace_back([&, p] {
        // Gives each pusher its own range, so a slot belongs to one push: the last is 3 * 5000 +
        // 4999 = 19999.
        for (int i = 0; i < kEach; ++i) queue.Push(p * kEach + i);
      });
    }
    for (auto& t : pushers) t.join();
  }
  for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

TEST(TaskerTest, StopRacingWithPushersNeitherHangsNorDeliversTwice) {
  std::vector<std::atomic<int>> hits(4 * 2000);
  std::atomic<int> delivered{0};
  {
    Tasker<int> queue(
        [&](int item) {
          ++hits[item];
          ++delivered;
        },
        4);
    std::vector<std::thread> pushers;
    for (int p = 0; p < 4; ++p) {
      pushers.emplace_back([&, p] {
        for (int i = 0; i < 2000; ++i) queue.Push(p * 2000 + i);
      });
    }
    // Lets delivery get going first, so that Stop is likely to land among running pushers.
    WaitUntil([&] { return delivered.load() > 100; }, 10s, 1ms);
    queue.Stop();
    const int at_stop = delivered.load();
    for (auto& t : pushers) t.join();
    EXPECT_EQ(delivered.load(), at_stop);  // nothing after Stop returned
  }
  // Pushes after Stop are dropped, so a slot may be 0, but not 2.
  for (auto& h : hits) ASSERT_LE(h.load(), 1);
}

}  // namespace
}  // namespace vesk
