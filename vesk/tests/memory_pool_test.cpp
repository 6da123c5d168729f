/*
 * Exercises the memory pool through tables of steps, random sequences and competing threads.
 * PoolScript wraps one pool and keeps its own record of the blocks handed out; after a step it
 * compares that record with the pool's free list and use count. When nothing fits, the pool calls
 * its observer, and ScriptedObserver answers by freeing blocks from inside that call. The
 * remaining tests use a bare pool for zero sizes, unknown addresses, repeated Initialize and
 * blocks allocated before Initialize.
 */
#include "memory/memory_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;

// Frees, on each shortage call, the next group of blocks from its script.
class ScriptedObserver : public vesk::MemoryPoolObserver {
 public:
  std::function<void()> on_shortage;
  // Atomic because the threaded test allocates from four threads, and each may land in the
  // shortage call.
  std::atomic<int> calls{0};
  void OnMemoryShortage() override {
    ++calls;
    if (on_shortage) on_shortage();
  }
};

// A sequence of steps over one pool, with the pool's invariants checked after each:
// free and handed-out blocks tile the buffer, no two free blocks touch, used adds up.
class PoolScript {
 public:
  PoolScript(uint32_t size, bool with_observer) : size_(size), pool_(&size_, with_observer ? &observer_ : nullptr) {
    // The lambda below captures this, and the pool holds pointers to size_ and observer_, so a
    // PoolScript must stay where it was built.
    pool_.Initialize();
    observer_.on_shortage = [this] {
      // Each shortage call uses up one group. Once the groups run out, further calls free nothing
      // but are still counted by the observer.
      if (next_release_ < releases_.size()) {
        for (const std::string& name : releases_[next_release_]) Free(name);
      }
      ++next_release_;
    };
  }
  // Allocates `n` bytes as block `name`; answers the offset, or -1 for null.
  long Allocate(const std::string& name, uint32_t n) {
    // The observer may run inside this call and erase entries from live_, so the new block is
    // recorded only afterwards. The size must be at least 1, because an empty block would fail the
    // start < end check in CheckInvariants. A name may be used again only after its block is
    // freed, or the older record is lost.
    uint8_t* address = pool_.Allocate(n);
    if (address == nullptr) return -1;
    long offset = address - pool_.base();
    live_[name] = {static_cast<uint32_t>(offset), n};
    return offset;
  }
  void Free(const std::string& name) {
    auto found = live_.find(name);
    ASSERT_NE(found, live_.end()) << name;
    // base() gives a const pointer, while Free takes a mutable one.
    pool_.Free(const_cast<uint8_t*>(pool_.base()) + found->second.first);
    live_.erase(found);
  }
  // What the observer frees on its k-th call.
  void OnShortageFree(std::vector<std::vector<std::string>> releases) { releases_ = std::move(releases); }

  // Blocks are pairs of start and end, the end not included. Free and live ones are sorted
  // together and walked from 0; each must start where the last ended, so both gaps and overlaps
  // show. With 0-50 and 95-100 free and blocks of 10 at 50 and 35 at 60, the walk goes 50, 60, 95,
  // 100 and the use must be 45.
  void CheckInvariants(const std::string& where) {
    Blocks free = pool_.FreeBlocks();
    Blocks all = free;
    uint32_t used = 0;
    for (const auto& [name, block] : live_) {
      all.emplace_back(block.first, block.first + block.second);
      used += block.second;
    }
    std::sort(all.begin(), all.end());
    uint32_t at = 0;
    for (const auto& [start, end] : all) {
      EXPECT_EQ(start, at) << where << ": blocks do not tile the buffer";
      EXPECT_LT(start, end) << where;
      at = end;
    }
    EXPECT_EQ(at, size_) << where;
    // Relies on FreeBlocks being ordered by offset. The strict comparison demands a used gap
    // between neighbours, so a missed merge fails here even though the buffer is still fully
    // tiled.
    for (size_t i = 1; i < free.size(); ++i) {
      EXPECT_LT(free[i - 1].second, free[i].first) << where << ": free blocks touch";
    }
    EXPECT_EQ(pool_.used(), used) << where;
  }

  vesk::MemoryPool& pool() { return pool_; }
  ScriptedObserver& observer() { return observer_; }

 private:
  // The order of these members counts: size_ and observer_ are built before the pool that points
  // to them and destroyed after it.
  uint32_t size_;
  ScriptedObserver observer_;
  vesk::MemoryPool pool_;
  std::map<std::string, std::pair<uint32_t, uint32_t>> live_;
  std::vector<std::vector<std::string>> releases_;
  size_t next_release_ = 0;
};

struct Step {
  char op;           // 'A' allocate, 'F' free
  std::string name;  // block name
  uint32_t n = 0;    // size for 'A'
  long offset = 0;   // expected offset for 'A', -1 for null
};

struct Script {
  const char* name;
  uint32_t pool_size;
  std::vector<std::vector<std::string>> observer_frees;  // per shortage call
  std::vector<Step> steps;
  Blocks free_at_end;
  int shortage_calls;
};

// Three cases traced. Best fit: 0-50 and 60-100 are free, and 35 bytes go to 60, the smaller hole.
// Asked again: four blocks of 25 fill the pool and 50 are wanted; the first call frees 0-25, too
// small, the second frees 25-50, and the merged 0-50 fits after 2 calls. Fragments: 0-25 and 50-75
// come free but cannot merge, so 40 bytes do not fit, and the third call, which frees nothing,
// ends the search with null.
const Script kScripts[] = {
    {"fill exactly, then an observer makes room",
     100, {{"a"}},
     {{'A', "a", 30, 0}, {'A', "b", 70, 30}, {'A', "c", 1, 0}},
     {{1, 30}}, 1},
    {"best fit prefers the smallest block that fits",
     100, {},
     {{'A', "x", 50, 0}, {'A', "g", 10, 50}, {'A', "y", 40, 60}, {'F', "x"}, {'F', "y"}, {'A', "z", 35, 60}},
     {{0, 50}, {95, 100}}, 0},
    {"equal sizes: the lower offset first",
     100, {},
     {{'A', "a", 20, 0}, {'A', "g1", 10, 20}, {'A', "b", 20, 30}, {'A', "g2", 10, 50}, {'F', "b"}, {'F', "a"},
      {'A', "c", 20, 0}},
     {{30, 50}, {60, 100}}, 0},
    {"freeing in the middle merges both neighbours",
     100, {},
     {{'A', "a", 30, 0}, {'A', "b", 30, 30}, {'A', "c", 40, 60}, {'F', "a"}, {'F', "c"}, {'F', "b"}},
     {{0, 100}}, 0},
    {"freeing right to left merges",
     100, {},
     {{'A', "a", 30, 0}, {'A', "b", 30, 30}, {'A', "c", 40, 60}, {'F', "c"}, {'F', "b"}, {'F', "a"}},
     {{0, 100}}, 0},
    {"freeing left to right merges",
     100, {},
     {{'A', "a", 30, 0}, {'A', "b", 30, 30}, {'A', "c", 40, 60}, {'F', "a"}, {'F', "b"}, {'F', "c"}},
     {{0, 100}}, 0},
    {"a freed block joins the free tail",
     100, {},
     {{'A', "a", 10, 0}, {'A', "b", 10, 10}, {'F', "b"}, {'A', "c", 90, 10}},
     {}, 0},
    {"no observer: nothing fits gives null at once",
     100, {},
     {{'A', "a", 60, 0}, {'A', "b", 50, -1}},
     {{60, 100}}, 0},
    {"larger than the whole pool: the observer is not asked",
     100, {{"a"}},
     {{'A', "a", 10, 0}, {'A', "b", 101, -1}},
     {{10, 100}}, 0},
    {"an observer that gives nothing back ends the search",
     100, {{}},
     {{'A', "a", 60, 0}, {'A', "b", 50, -1}},
     {{60, 100}}, 1},
    {"asked again while each call frees something",
     100, {{"a"}, {"b"}},
     {{'A', "a", 25, 0}, {'A', "b", 25, 25}, {'A', "c", 25, 50}, {'A', "d", 25, 75}, {'A', "e", 50, 0}},
     {}, 2},
    {"fragments that never join: stops when the observer runs dry",
     100, {{"a"}, {"c"}},
     {{'A', "a", 25, 0}, {'A', "b", 25, 25}, {'A', "c", 25, 50}, {'A', "d", 25, 75}, {'A', "e", 40, -1}},
     {{0, 25}, {50, 75}}, 3},
};

TEST(MemoryPool, BestFitAndMergeRules) {
  for (const Script& script : kScripts) {
    SCOPED_TRACE(script.name);
    // An empty outer list means no observer at all. A list holding one empty group means an
    // observer that is asked but frees nothing, which costs one shortage call.
    bool with_observer = !script.observer_frees.empty();
    PoolScript pool(script.pool_size, with_observer);
    pool.OnShortageFree(script.observer_frees);
    int step_number = 0;
    for (const Step& step : script.steps) {
      std::string where = std::string(script.name) + " step " + std::to_string(++step_number);
      if (step.op == 'A') {
        EXPECT_EQ(pool.Allocate(step.name, step.n), step.offset) << where;
      } else {
        pool.Free(step.name);
      }
      pool.CheckInvariants(where);
    }
    EXPECT_EQ(pool.pool().FreeBlocks(), script.free_at_end);
    EXPECT_EQ(pool.observer().calls.load(), script.shortage_calls);
  }
}

// The fixed seed repeats the same sequence in each run, so a failure can be reproduced. About two
// steps in three allocate 1 to 300 bytes, the others free a random live block.
TEST(MemoryPool, RandomSequencesKeepTheInvariants) {
  std::mt19937 random(12345);
  PoolScript pool(4096, false);
  std::vector<std::string> live;
  for (int i = 0; i < 3000; ++i) {
    if (live.empty() || random() % 3 != 0) {
      std::string name = "b" + std::to_string(i);
      // A full pool answers -1 here, since there is no observer; that is a normal outcome, and the
      // name is simply not added to live.
      if (pool.Allocate(name, 1 + random() % 300) >= 0) live.push_back(name);
    } else {
      size_t pick = random() % live.size();
      pool.Free(live[pick]);
      live.erase(live.begin() + static_cast<long>(pick));
    }
    if (i % 50 == 0) pool.CheckInvariants("step " + std::to_string(i));
  }
  for (const std::string& name : live) pool.Free(name);
  pool.CheckInvariants("end");
  // With everything freed, in whatever order, merging must have rebuilt one single block.
  EXPECT_EQ(pool.pool().FreeBlocks(), (Blocks{{0, 4096}}));
}

// A size of 0 gives a fixed non-null address that takes no room, and freeing it changes nothing.
// Null, an address inside a block and one outside the buffer are ignored as well: after all of
// them the 40 bytes of a are still in use.
TEST(MemoryPool, ZeroSizeTokenAndUnknownAddresses) {
  uint32_t size = 100;
  vesk::MemoryPool pool(&size, nullptr);
  pool.Initialize();
  uint8_t* token = pool.Allocate(0);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(pool.Allocate(0), token);
  pool.Free(token);
  pool.Free(nullptr);
  uint8_t* a = pool.Allocate(40);
  ASSERT_EQ(a, pool.base());
  pool.Free(a + 1);  // not a block start: ignored
  int on_stack = 0;
  pool.Free(&on_stack);
  EXPECT_EQ(pool.used(), 40u);
  EXPECT_EQ(pool.FreeBlocks(), (Blocks{{40, 100}}));
  pool.Free(a);
  pool.Free(a);  // a second free of one block changes nothing
  EXPECT_EQ(pool.used(), 0u);
  EXPECT_EQ(pool.FreeBlocks(), (Blocks{{0, 100}}));
}

// The pool holds a pointer to the setting but reads it in the first Initialize only, so the later
// 128 has no effect and the capacity stays 64.
TEST(MemoryPool, InitializeReadsTheSettingOnceAndZeroFills) {
  uint32_t size = 64;
  vesk::MemoryPool pool(&size, nullptr);
  pool.Initialize();
  size = 128;
  pool.Initialize();
  EXPECT_EQ(pool.capacity(), 64u);
  // Taking the whole capacity as one block lets the test look at every byte of the buffer.
  uint8_t* all = pool.Allocate(64);
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(std::all_of(all, all + 64, [](uint8_t b) { return b == 0; }));

  // With a capacity of 0 even 1 byte is larger than the whole pool, so the answer is null and the
  // observer is not asked.
  uint32_t none = 0;
  ScriptedObserver observer;
  vesk::MemoryPool empty(&none, &observer);
  empty.Initialize();
  EXPECT_EQ(empty.Allocate(1), nullptr);
  EXPECT_EQ(observer.calls.load(), 0);
}

// Before Initialize the pool serves requests from the heap, and Free must tell such blocks from
// pooled ones. The block in kept lives on across Initialize, yet the first pooled block still
// starts at base().
TEST(MemoryPool, HeapBlocksBeforeInitialize) {
  uint32_t size = 100;
  vesk::MemoryPool pool(&size, nullptr);
  uint8_t* freed = pool.Allocate(10);
  ASSERT_NE(freed, nullptr);
  freed[9] = 1;  // a real 10-byte block (ASan checks the bounds)
  pool.Free(freed);
  uint8_t* kept = pool.Allocate(20);  // freed by the destructor (the leak check sees it)
  ASSERT_NE(kept, nullptr);
  pool.Initialize();
  uint8_t* pooled = pool.Allocate(10);
  EXPECT_EQ(pooled, pool.base());
  EXPECT_EQ(pool.used(), 10u) << "heap blocks are not counted as pool use";
  // Use rises from 10 to 15 and falls back to 10, so pooled blocks are counted correctly while a
  // heap block is still out.
  uint8_t* late = pool.Allocate(5);
  pool.Free(late);
  EXPECT_EQ(pool.used(), 10u);
}

// The observer frees through Free, which takes the pool's lock: Allocate must not hold
// it during the call. Several threads compete for a small pool.
TEST(MemoryPool, ObserverFreesFromInsideTheShortageCall) {
  uint32_t size = 1024;
  std::mutex held_lock;
  std::vector<uint8_t*> held;
  ScriptedObserver observer;
  vesk::MemoryPool pool(&size, &observer);
  // Gives back the oldest held block. With none held it returns without freeing, and the waiting
  // Allocate may then end in null.
  observer.on_shortage = [&] {
    uint8_t* oldest = nullptr;
    {
      // This lock ends before pool.Free is called, so the callback does not hold both locks at
      // once.
      std::lock_guard<std::mutex> hold(held_lock);
      if (held.empty()) return;
      oldest = held.front();
      held.erase(held.begin());
    }
    pool.Free(oldest);
  };
  pool.Initialize();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Called without held_lock: the callback may run on this same thread and take that mutex,
        // which is not recursive. Sizes run from 50 to 249, for example 50 + (70 + 13) % 200 = 133
        // for i = 10, t = 1.
        uint8_t* block = pool.Allocate(static_cast<uint32_t>(50 + (i * 7 + t * 13) % 200));
        if (block == nullptr) {
          ++failed;
          continue;
        }
        std::lock_guard<std::mutex> hold(held_lock);
        held.push_back(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 2000 requests of at least 50 bytes far exceed 1024, and the threads themselves free nothing,
  // so shortages are certain.
  EXPECT_GT(observer.calls.load(), 0);
  // The threads have been joined, so held can be read without its lock. Freeing what is left must
  // bring back one whole block, or a block was lost on the way.
  for (uint8_t* block : held) pool.Free(block);
  EXPECT_EQ(pool.used(), 0u);
  EXPECT_EQ(pool.FreeBlocks(), (Blocks{{0, 1024}}));
}

}  // namespace
