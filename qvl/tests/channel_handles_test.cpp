// The host's channel handles: the guard, release with deferred deletion, close, stop,
// suspend and the lookup, over a small target that records what happened to it.
#include "api/channel_handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "testing/process.h"

namespace qvl {
namespace {

// Drives the handle table with small targets that write their stops, clears and deletion into a
// record owned by the test, so the outcome can still be read after a target is gone. Registering a
// target yields a cell, and Guard runs a function while holding a reference to the cell's target.
// Release and Close stop the channel and empty the cell; if a reference is still held, deletion is
// deferred until a collection, the collector option or Clear completes it. Latches keep threads
// inside Guard so that the overlap with a release is certain and does not depend on timing.
struct Record {
  // Atomic because a target can be destroyed on another thread while the test polls this count. A
  // value above 1 would show a double deletion.
  std::atomic<int> deleted{0};
  std::atomic<int> cleared{0};
  std::vector<uint32_t> stops;  // reasons, in order
  uint32_t stop_error = 0;
};

// Holds a reference to its record without owning it, so the record must outlive the target,
// including one whose deletion is deferred.
class TestTarget : public HandleTarget {
 public:
  TestTarget(uint64_t id, uint64_t root, Record& record) : id_(id), root_(root), record_(record) {}
  ~TestTarget() override { ++record_.deleted; }
  uint64_t ChannelId() override { return id_; }
  uint64_t RootId() override { return root_; }
  void Stop(uint32_t reason) override {
    record_.stops.push_back(reason);
    stopped_ = true;
  }
  bool IsStopped() override { return stopped_.load(); }
  void ClearChannelInfo() override { ++record_.cleared; }
  void SetStopError(uint32_t stop_error) override { record_.stop_error = stop_error; }
  // What a getter reads: the target's own members (ASan sees a read after deletion).
  uint64_t Read() { return id_ + root_; }

 private:
  uint64_t id_;
  uint64_t root_;
  Record& record_;
  // Atomic because getter threads ask IsStopped while another thread's Release calls Stop.
  std::atomic<bool> stopped_{false};
};

struct Table {
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<uint64_t> roots_released;
  // The callbacks read this flag and `relay` when they are called, so a test can change them after
  // the table is built.
  bool apply_ref_count = true;
  bool relay = false;
  // The callbacks capture `this`, so a Table must stay where it was built. Being the last member,
  // the handles are destroyed first, while the lists and flags the callbacks use still exist.
  ChannelHandles handles{ChannelHandles::Options{
      [this] { return apply_ref_count; }, [this](std::chrono::milliseconds pause) { pauses.push_back(pause); },
      [this](uint64_t root) { roots_released.push_back(root); }, [this] { return relay; }}};

  // The table takes ownership of the target, while the returned cell remains usable after the
  // target is deleted: a stale handle can still be asked and finds no target.
  HandleCell* Add(uint64_t id, uint64_t root, Record& record) {
    return handles.Register(std::make_unique<TestTarget>(id, root, record));
  }
};

TEST(ChannelHandles, ReleaseEmptiesTheHandleAndAStaleHandleGivesTheInvalidAnswers) {
  Record record;
  Table table;
  HandleCell* handle = table.Add(10, 1, record);
  ASSERT_TRUE(table.handles.IsListed(10));
  EXPECT_FALSE(table.handles.IsStopped(handle));

  EXPECT_EQ(table.handles.Release(handle), kResultOk);
  // Release stops the channel with reason 0, the reason that stands for the host's own request to
  // let go of it, and does so exactly once.
  EXPECT_EQ(record.stops, std::vector<uint32_t>{0});
  EXPECT_EQ(record.cleared, 1);
  EXPECT_EQ(record.deleted, 1);  // no reference held: deleted at once
  EXPECT_FALSE(table.handles.IsListed(10));
  // The pause goes into a list instead of being slept, which keeps the test fast and lets it check
  // the length.
  EXPECT_EQ(table.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});

  // The cell stays allocated and empty.
  EXPECT_EQ(handle->target, nullptr);
  EXPECT_EQ(table.handles.Release(handle), kResultInvalidArgument);
  EXPECT_EQ(table.handles.Close(handle, 0), kResultInvalidArgument);
  EXPECT_EQ(table.handles.Stop(handle, 1), kResultInvalidArgument);
  EXPECT_TRUE(table.handles.IsStopped(handle));
  // With no target the function is not run and Guard returns its second argument, hence -1 and not
  // 1.
  EXPECT_EQ(table.handles.Guard(handle, -1, [](HandleTarget&) { return 1; }), -1);
  EXPECT_EQ(table.handles.GetChannelHandle(10, kIdNotGiven), nullptr);
  EXPECT_EQ(table.pauses.size(), 1u);  // no pause for an empty handle
  EXPECT_EQ(table.handles.Release(nullptr), kResultInvalidArgument);
}

TEST(ChannelHandles, ReleaseWhileTwoThreadsAreInsideGettersDefersTheDeletion) {
  Record record;
  Table table;
  HandleCell* handle = table.Add(20, 2, record);

  // Counted down inside Guard, so once the wait returns both threads hold a reference.
  std::latch inside(2);
  std::mutex mutex;
  std::condition_variable go;
  bool released = false;
  std::atomic<uint64_t> reads{0};
  auto getter = [&] {
    table.handles.Guard(handle, 0, [&](HandleTarget& target) {
      inside.count_down();
      std::unique_lock lock(mutex);
      go.wait(lock, [&] { return released; });
      // The release has run: the channel is stopped and unlisted but still alive.
      reads += static_cast<TestTarget&>(target).Read();
      return 0;
    });
  };
  std::thread first(getter);
  std::thread second(getter);
  inside.wait();

  // Release must return while both getters are still inside. If it waited for them the test would
  // hang, as `released` is set further down.
  EXPECT_EQ(table.handles.Release(handle), kResultOk);
  EXPECT_EQ(record.deleted, 0);
  EXPECT_EQ(table.handles.DeferredCount(), 1u);
  // The answer is the number of channels deleted by this call.
  EXPECT_EQ(table.handles.CollectDeferred(), 0u);  // references still held
  EXPECT_FALSE(table.handles.IsListed(20));
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that a getter between checking the flag and going to sleep cannot
    // miss the notification.
    released = true;
  }
  go.notify_all();
  first.join();
  second.join();
  // Both getters read id 20 + root 2 = 22 from the unlisted but living target.
  EXPECT_EQ(reads, 2u * 22u);
  // This table runs without the collector, so the last getter's leaving deletes nothing by itself
  // and the explicit call does it.
  EXPECT_EQ(table.handles.CollectDeferred(), 1u);
  EXPECT_EQ(record.deleted, 1);
  EXPECT_EQ(table.handles.DeferredCount(), 0u);
}

TEST(ChannelHandles, TheCollectorDeletesADeferredChannelWhenItsLastReferenceGoes) {
  Record record;
  ChannelHandles::Options options;
  options.sleep = [](std::chrono::milliseconds) {};
  // With this option no test code calls CollectDeferred; the deletion has to follow from the
  // getter leaving.
  options.collector = true;
  ChannelHandles handles(options);
  HandleCell* handle = handles.Register(std::make_unique<TestTarget>(22, 2, record));
  std::latch inside(1);
  std::latch leave(1);
  std::thread getter([&] {
    handles.Guard(handle, 0, [&](HandleTarget&) {
      inside.count_down();
      leave.wait();
      return 0;
    });
  });
  inside.wait();
  EXPECT_EQ(handles.Release(handle), kResultOk);
  EXPECT_EQ(record.deleted, 0);
  leave.count_down();
  getter.join();
  // The deletion may come some time after the join, so it is polled for every 5 ms; the 60 seconds
  // are just an upper limit, and the check behind the loop decides.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       record.deleted == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(record.deleted, 1);
  EXPECT_EQ(handles.DeferredCount(), 0u);
}

TEST(ChannelHandles, WithoutReferenceCountingTheReleaseDeletesAtOnce) {
  Record record;
  Table table;
  // Nothing is ever deferred with counting off, so a caller must not be inside a getter during
  // such a release; none is here.
  table.apply_ref_count = false;
  HandleCell* handle = table.Add(21, 2, record);
  EXPECT_EQ(table.handles.Release(handle), kResultOk);
  EXPECT_EQ(record.deleted, 1);
  EXPECT_EQ(table.handles.DeferredCount(), 0u);
}

// Releases racing getters on many threads: every getter either sees the live channel or
// the invalid answer, and the channel goes exactly once, after its last reference.
TEST(ChannelHandles, ConcurrentGettersAndReleaseNeverTouchADeletedChannel) {
  Table table;
  for (int round = 0; round < 20; ++round) {
    // A fresh record for each round, while the table and the id 30 are used again. The target must
    // be gone before the round ends, because it refers to this record.
    Record record;
    HandleCell* handle = table.Add(30, 3, record);
    std::atomic<bool> done{false};
    std::vector<std::thread> getters;
    std::latch started(4);
    for (int i = 0; i < 4; ++i) {
      getters.emplace_back([&] {
        started.count_down();
        while (!done) {
          table.handles.Guard(handle, uint64_t{0}, [](HandleTarget& target) {
            return static_cast<TestTarget&>(target).Read();
          });
          table.handles.IsStopped(handle);
        }
      });
    }
    // Without this wait the release could run before any getter had started, and nothing would
    // race.
    started.wait();
    EXPECT_EQ(table.handles.Release(handle), kResultOk);
    // Set after the release, so getters still looping meet the emptied cell as well as the live
    // channel.
    done = true;
    for (std::thread& getter : getters) getter.join();
    // The result is ignored because timing decides whether Release or this call deletes the
    // target; together they must do it once.
    table.handles.CollectDeferred();
    EXPECT_EQ(record.deleted, 1);
  }
}

TEST(ChannelHandles, StopPassesItsReasonAndSuspendSetsTheFlag) {
  Record record;
  Table table;
  HandleCell* handle = table.Add(40, 4, record);
  EXPECT_EQ(table.handles.Stop(handle, 0), kResultOk);
  // The table does not filter repeated stops: both reasons reach the target, in order. Stop also
  // leaves the cell filled, which is why the target can be read directly below.
  EXPECT_EQ(table.handles.Stop(handle, 1), kResultOk);
  EXPECT_EQ(record.stops, (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(table.handles.IsStopped(handle));

  EXPECT_FALSE(handle->target->suspended());
  table.handles.Suspend(handle);
  EXPECT_TRUE(handle->target->suspended());
  table.handles.Resume(handle);
  EXPECT_FALSE(handle->target->suspended());
  table.handles.Suspend(nullptr);  // nothing to do, no crash
}

TEST(ChannelHandles, CloseRecordsTheStopErrorAndPausesByOperationMode) {
  struct Case {
    bool relay;
    std::chrono::milliseconds pause;
  };
  for (const Case& c : {Case{false, std::chrono::milliseconds(1000)}, Case{true, std::chrono::milliseconds(500)}}) {
    Record record;
    Table table;
    table.relay = c.relay;
    HandleCell* handle = table.Add(50, 5, record);
    // The 7 is handed over as the stop error, while the stop itself still uses reason 0.
    EXPECT_EQ(table.handles.Close(handle, 7), kResultOk);
    EXPECT_EQ(record.stop_error, 7u);
    EXPECT_EQ(record.stops, std::vector<uint32_t>{0});
    EXPECT_EQ(record.deleted, 1);
    EXPECT_EQ(table.pauses, std::vector<std::chrono::milliseconds>{c.pause});
    EXPECT_TRUE(table.roots_released.empty());  // no overlay clean-up on close
    EXPECT_EQ(table.handles.Close(handle, 7), kResultInvalidArgument);
  }
}

TEST(ChannelHandles, TheLastChannelOfARootReleasesTheRoot) {
  Record a, b;
  Table table;
  HandleCell* first = table.Add(60, 6, a);
  HandleCell* second = table.Add(61, 6, b);
  EXPECT_EQ(table.handles.Release(first), kResultOk);
  // Channel 61 still belongs to root 6, so the first release must not report the root; the second
  // one leaves it without channels and reports it once.
  EXPECT_TRUE(table.roots_released.empty());
  EXPECT_EQ(table.handles.Release(second), kResultOk);
  EXPECT_EQ(table.roots_released, std::vector<uint64_t>{6});
}

TEST(ChannelHandles, GetChannelHandleFindsTheRegisteredCellByIdAndRoot) {
  Record a, b;
  Table table;
  HandleCell* first = table.Add(70, 7, a);
  HandleCell* second = table.Add(71, 8, b);
  struct Case {
    uint64_t id;
    uint64_t root;
    HandleCell* expected;
  };
  // An id that is not given matches anything, except that leaving out both finds nothing. When
  // both are given they must fit the same channel: 70 with root 7 is found, 70 with root 8 is not,
  // although each exists.
  for (const Case& c : {Case{kIdNotGiven, kIdNotGiven, nullptr}, Case{70, kIdNotGiven, first},
                        Case{71, kIdNotGiven, second}, Case{72, kIdNotGiven, nullptr}, Case{kIdNotGiven, 8, second},
                        Case{kIdNotGiven, 9, nullptr}, Case{70, 7, first}, Case{70, 8, nullptr}}) {
    EXPECT_EQ(table.handles.GetChannelHandle(c.id, c.root), c.expected) << c.id << "/" << c.root;
  }
}

TEST(ChannelHandles, ClearDeletesListedAndDeferredChannels) {
  Record listed, deferred;
  Table table;
  table.Add(80, 8, listed);
  HandleCell* held = table.Add(81, 8, deferred);
  std::latch inside(1);
  std::latch leave(1);
  std::thread getter([&] {
    table.handles.Guard(held, 0, [&](HandleTarget&) {
      inside.count_down();
      leave.wait();
      return 0;
    });
  });
  inside.wait();
  // Released while the getter is inside, so the channel moves to the deferred ones. The getter is
  // joined before Clear, which then finds no reference held.
  EXPECT_EQ(table.handles.Release(held), kResultOk);
  leave.count_down();
  getter.join();
  table.handles.Clear();
  EXPECT_EQ(listed.deleted, 1);
  EXPECT_EQ(deferred.deleted, 1);
}

// An export that outlasts the shutdown wait keeps its channel: the clearing gives up
// waiting, deletes what nobody holds, and the held channel goes when the export leaves.
TEST(ChannelHandles, AChannelHeldPastTheShutdownWaitGoesOnlyWhenItsExportLeaves) {
  // Declared ahead of the handles so that both records outlive any target the table deletes late.
  Record held_record, free_record;
  ChannelHandles::Options options;
  options.sleep = [](std::chrono::milliseconds) {};
  options.collector = true;
  // Short on purpose: the exporter leaves only after Clear has returned, so the wait must run out.
  options.shutdown_wait = std::chrono::milliseconds(30);
  ChannelHandles handles(options);
  HandleCell* held = handles.Register(std::make_unique<TestTarget>(90, 9, held_record));
  handles.Register(std::make_unique<TestTarget>(91, 9, free_record));
  std::latch inside(1);
  std::latch leave(1);
  std::thread exporter([&] {
    handles.Guard(held, 0, [&](HandleTarget& target) {
      inside.count_down();
      leave.wait();
      // Runs after Clear has given up, so it reads members of a target that has to be alive still.
      return static_cast<TestTarget&>(target).Read() == 0 ? 1 : 0;
    });
  });
  inside.wait();
  handles.Clear();
  EXPECT_EQ(held_record.deleted, 0);
  EXPECT_EQ(free_record.deleted, 1);
  EXPECT_EQ(held->target, nullptr);  // emptied, still allocated
  // The held channel stays counted as deferred after Clear, which is how the collector can still
  // delete it later.
  EXPECT_EQ(handles.DeferredCount(), 1u);
  leave.count_down();
  exporter.join();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return held_record.deleted.load() == 1; }, std::chrono::seconds(30)));
}

// The exports over the process's table: an invalid handle gives each export's answer.
TEST(ChannelHandleExports, InvalidHandlesGiveTheInvalidAnswers) {
  EXPECT_EQ(QVL_ReleaseChannel(nullptr), kResultInvalidArgument);
  EXPECT_EQ(QVL_CloseChannel(nullptr), kResultInvalidArgument);
  EXPECT_EQ(QVL_CloseChannelEx(nullptr, 3), kResultInvalidArgument);
  EXPECT_EQ(QVL_StopChannel(nullptr, 1), kResultInvalidArgument);
  EXPECT_TRUE(QVL_IsChannelStopped(nullptr));
  EXPECT_EQ(QVL_SuspendChannel(nullptr), 0u);
  EXPECT_EQ(QVL_ResumeChannel(nullptr), 0u);
  EXPECT_EQ(QVL_GetChannelHandle(kIdNotGiven, kIdNotGiven), nullptr);
  // A cell without a target must be refused just like a null pointer, as it looks the same as a
  // handle that was already released.
  QVL_CHANNEL_CELL empty;
  EXPECT_EQ(QVL_ReleaseChannel(&empty), kResultInvalidArgument);
}

}  // namespace
}  // namespace qvl
