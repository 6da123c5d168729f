#include "wex/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "helper_process.h"
#include "log_capture.h"
#include "platform/named_objects.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds a lock on a thread of its own until told to let go.
class HeldByAnotherThread {
 public:
  explicit HeldByAnotherThread(CWexSync& lock) : release_(1) {
    thread_ = std::thread([this, &lock] {
      lock.Lock();
      held_ = true;
      release_.Wait(30000);
      released_ = true;
      lock.Unlock();
    });
    testsupport::WaitUntil([this] { return held_.load(); }, 10s);
  }
  ~HeldByAnotherThread() {
    Release();
    thread_.join();
  }
  void Release() { release_.Set(); }
  bool released() const { return released_; }

 private:
  CWexEvent release_;
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

TEST(CritSec, TimedLockWaitsForTheHolderWhateverTheTimeOut) {
  CWexCritSec lock;
  HeldByAnotherThread holder(lock);
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    holder.Release();
  });
  EXPECT_EQ(lock.Lock(5), 0);
  EXPECT_TRUE(holder.released());
  EXPECT_EQ(lock.Lock(5), 0);  // recursive
  lock.Unlock();
  lock.Unlock();
  releaser.join();
}

TEST(Mutex, TimedLockAnswersRawWaitCodes) {
  CWexMutex lock;
  {
    HeldByAnotherThread holder(lock);
    EXPECT_EQ(lock.Lock(0), static_cast<int>(kWexWaitTimeout));
    lock.Unlock();  // not ours: nothing happens
    EXPECT_EQ(lock.Lock(0), static_cast<int>(kWexWaitTimeout));
    auto start = Clock::now();
    EXPECT_EQ(lock.Lock(40), static_cast<int>(kWexWaitTimeout));
    EXPECT_GE(Clock::now() - start, 35ms);
  }
  EXPECT_EQ(lock.Lock(0), static_cast<int>(kWexWaitObject0));
  EXPECT_EQ(lock.Lock(kWexInfinite), static_cast<int>(kWexWaitObject0));  // recursive
  lock.Unlock();
  lock.Unlock();
}

TEST(Mutex, OwnerThreadThatEndedHoldingItHandsItOnAsAbandoned) {
  CWexMutex lock;
  std::thread([&] { lock.Lock(); }).join();
  EXPECT_EQ(lock.Lock(1000), static_cast<int>(kWexWaitAbandoned));
  lock.Unlock();
  // Consistent again afterwards.
  std::atomic<int> next{-1};
  std::thread([&] {
    next = lock.Lock(1000);
    lock.Unlock();
  }).join();
  EXPECT_EQ(next, static_cast<int>(kWexWaitObject0));
  std::thread([&] { lock.Lock(); }).join();
  lock.Lock();  // the untimed lock takes an abandoned mutex too
  EXPECT_EQ(lock.Lock(0), static_cast<int>(kWexWaitObject0));
  lock.Unlock();
  lock.Unlock();
}

TEST(NamedMutex, ZeroWaitOnAMutexHeldByAnotherThreadTimesOut) {
  CWexNamedMutexW lock("locks-held");
  ASSERT_NE(lock.handle(), nullptr);
  EXPECT_FALSE(lock.already_existed());
  {
    HeldByAnotherThread holder(lock);
    EXPECT_EQ(lock.Lock(0), kWexWaitTimedOut);
    EXPECT_EQ(lock.Lock(30), kWexWaitTimedOut);
  }
  EXPECT_EQ(lock.Lock(0), kWexWaitAcquired);
  EXPECT_EQ(lock.Lock(10000), kWexWaitAcquired);
  lock.Unlock();
  lock.Unlock();
}

TEST(NamedMutex, SecondOpenerKnowsItExistedAndSaysSoUnlessSilent) {
  wextest::LogCapture log(kWexLogInfo);
  CWexNamedMutexW first("locks-logged");
  CWexNamedMutexW second("locks-logged");
  CWexNamedMutexW silent("locks-logged", false);
  EXPECT_FALSE(first.already_existed());
  EXPECT_TRUE(second.already_existed());
  EXPECT_TRUE(silent.already_existed());
  std::string text = log.Text();
  size_t at = text.find("already existing mutex(locks-logged)");
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("already existing mutex", at + 1), std::string::npos) << text;
  EXPECT_NE(text.find("|INFO|"), std::string::npos) << text;
  // The two objects are one mutex.
  HeldByAnotherThread holder(first);
  EXPECT_EQ(second.Lock(0), kWexWaitTimedOut);
}

TEST(NamedMutex, NullNameGivesAMutexOfThisProcess) {
  CWexNamedMutexW lock(nullptr);
  ASSERT_NE(lock.handle(), nullptr);
  EXPECT_FALSE(lock.already_existed());
  HeldByAnotherThread holder(lock);
  EXPECT_EQ(lock.Lock(0), kWexWaitTimedOut);
}

TEST(Event, ResetModesAndTimedWaits) {
  struct Case {
    const char* name;
    int manual_reset;
    bool set;
    bool reset;
    int first_wait;
    int second_wait;
  };
  const Case cases[] = {
      {"manual stays signalled", 1, true, false, kWexWaitAcquired, kWexWaitAcquired},
      {"manual after reset", 1, true, true, kWexWaitTimedOut, kWexWaitTimedOut},
      {"auto clears on wake", 0, true, false, kWexWaitAcquired, kWexWaitTimedOut},
      {"never set", 1, false, false, kWexWaitTimedOut, kWexWaitTimedOut},
  };
  for (const Case& c : cases) {
    CWexEvent event(c.manual_reset);
    if (c.set) event.Set();
    if (c.reset) event.Reset();
    EXPECT_EQ(event.Wait(0), c.first_wait) << c.name;
    EXPECT_EQ(event.Wait(1), c.second_wait) << c.name;
  }
  CWexEvent event(1);
  auto start = Clock::now();
  EXPECT_EQ(event.Wait(40), kWexWaitTimedOut);
  EXPECT_GE(Clock::now() - start, 35ms);
}

TEST(Event, SetWakesWaiters) {
  for (int manual : {0, 1}) {
    CWexEvent event(manual);
    std::atomic<int> woken{0};
    std::atomic<int> timed_out{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
        // The unbounded wait of the first round is bounded by the second Set below.
        if (event.Wait(manual ? kWexInfinite : 2000) == kWexWaitAcquired) ++woken;
        else ++timed_out;
      });
    }
    std::this_thread::sleep_for(20ms);
    event.Set();
    for (auto& t : waiters) t.join();
    if (manual) {
      EXPECT_EQ(woken, 2);
    } else {
      // Auto-reset: one Set lets exactly one waiter through.
      EXPECT_EQ(woken, 1);
      EXPECT_EQ(timed_out, 1);
    }
  }
}

TEST(SharedMem, TwoObjectsSeeTheSameBytes) {
  wextest::LogCapture log(kWexLogInfo);
  CWexSharedMemW first;
  CWexSharedMemW second;
  EXPECT_EQ(first.Open(nullptr, 64), nullptr);
  auto* a = static_cast<char*>(first.Open("locks-shm", 64));
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(first.already_existed());
  ASSERT_NE(first.handle(), nullptr);
  EXPECT_GE(first.handle()->descriptor(), 0);
  EXPECT_EQ(first.Open(nullptr, 0), a);
  std::memcpy(a, "abc", 3);
  auto* b = static_cast<char*>(second.Create("locks-shm", 64));
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(second.already_existed());
  EXPECT_EQ(std::memcmp(b, "abc", 3), 0);
  b[63] = 'q';
  EXPECT_EQ(a[63], 'q');
  EXPECT_TRUE(log.Contains("already existing shm(locks-shm)")) << log.Text();

  EXPECT_EQ(first.Close(), 0);
  EXPECT_EQ(first.view(), nullptr);
  EXPECT_EQ(first.Open(nullptr, 64), nullptr);
}

TEST(SharedMem, SilentBuildWritesNoLines) {
  wextest::LogCapture log(kWexLogDebug);
  CWexSharedMemW first(false);
  CWexSharedMemW second(false);
  ASSERT_NE(first.Open("locks-quiet", 16), nullptr);
  ASSERT_NE(second.Open("locks-quiet", 16), nullptr);
  EXPECT_TRUE(second.already_existed());
  CWexNamedMutexW m1("locks-quiet", false);
  CWexNamedMutexW m2("locks-quiet", false);
  EXPECT_TRUE(m2.already_existed());
  EXPECT_EQ(log.Text(), "");
}

TEST(SharedMem, ClosedAndDestroyedBlocksComeBackZeroFilled) {
  {
    CWexSharedMemW shm;
    auto* p = static_cast<unsigned char*>(shm.Open("locks-fresh", 128));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 128);
    shm.Close();
  }
  CWexSharedMemW again;
  auto* p = static_cast<unsigned char*>(again.Open("locks-fresh", 128));
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(again.already_existed());
  for (int i = 0; i < 128; ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST(SharedMem, OneObjectOpensSeveralBlocksInTurn) {
  CWexSharedMemW walker;
  CWexSharedMemW keeper;
  ASSERT_NE(keeper.Open("locks-kept", 8), nullptr);
  static_cast<char*>(keeper.view())[0] = 'k';

  auto* a = static_cast<char*>(walker.Open("locks-walk-a", 8));
  ASSERT_NE(a, nullptr);
  a[0] = 'a';
  auto* b = static_cast<char*>(walker.Open("locks-kept", 8));
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(walker.already_existed());
  EXPECT_EQ(b[0], 'k');
  // Reopening the block it holds keeps its contents.
  b = static_cast<char*>(walker.Open("locks-kept", 8));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[0], 'k');
  // The first block was let go of: nobody holds it any more.
  CWexSharedMemW probe;
  ASSERT_NE(probe.Open("locks-walk-a", 8), nullptr);
  EXPECT_FALSE(probe.already_existed());
  // A failed open leaves the object without a view.
  EXPECT_EQ(walker.Open("locks-kept", 4096), nullptr);
  EXPECT_EQ(walker.view(), nullptr);
  EXPECT_FALSE(walker.already_existed());
}

TEST(SharedMem, AnotherProcessSharesTheBlock) {
  CWexSharedMemW shm;
  auto* p = static_cast<unsigned char*>(shm.Open("locks-two-proc", 64));
  ASSERT_NE(p, nullptr);
  p[0] = 0x7E;
  {
    wextest::HelperProcess helper({"shm", "locks-two-proc", "64"});
    ASSERT_TRUE(helper.started());
    EXPECT_EQ(helper.WaitValue("existed"), "1") << helper.Output();
    EXPECT_EQ(helper.WaitValue("first"), "7e") << helper.Output();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return std::memcmp(p + 8, "child", 5) == 0; }, 10s));
    EXPECT_EQ(helper.Finish(), 0);
  }
  shm.Close();
  {
    // We still hold the mapping handle, so the block lives on.
    wextest::HelperProcess helper({"shm", "locks-two-proc", "64"});
    EXPECT_EQ(helper.WaitValue("existed"), "1") << helper.Output();
    EXPECT_EQ(helper.Finish(), 0);
  }
}

}  // namespace
