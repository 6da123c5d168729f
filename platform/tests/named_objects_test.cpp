#include "platform/named_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/session.h"
#include "testing/process.h"

namespace {

using platform::NamedMutex;
using platform::SharedMemory;
using LockResult = platform::NamedMutex::LockResult;
using namespace std::chrono_literals;

std::filesystem::path ObjectFile(const std::string& name, const char* suffix = "") {
  return std::filesystem::path("/dev/shm") / (platform::ScopedObjectName(name) + suffix);
}

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Runs `body` in a forked child (the test process has no other threads at that point)
// and answers its exit status; a child that does not end in time is killed.
int RunInChild(const std::function<int()>& body, std::chrono::milliseconds timeout = 60s) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  bool ended = testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SharedMemory, TwoHandlesShareBytesAndTheSecondKnowsItExisted) {
  auto first = SharedMemory::Open("pair", 4096);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->already_existed());
  EXPECT_TRUE(AllZero(first->view(), 4096));
  std::memcpy(first->view(), "hello", 5);

  auto second = SharedMemory::Open("pair", 4096);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->already_existed());
  EXPECT_NE(first->view(), second->view());
  EXPECT_EQ(std::memcmp(second->view(), "hello", 5), 0);
  static_cast<char*>(second->view())[4095] = 'z';
  EXPECT_EQ(static_cast<char*>(first->view())[4095], 'z');
}

TEST(SharedMemory, LastCloseRemovesTheObjectAndTheNextOpenerStartsFromZeros) {
  {
    auto a = SharedMemory::Open("gone", 64);
    ASSERT_TRUE(a);
    std::memset(a->view(), 0x5A, 64);
    auto b = SharedMemory::Open("gone", 64);
    ASSERT_TRUE(b);
    a.reset();
    // One handle is still open: the block lives on.
    EXPECT_TRUE(std::filesystem::exists(ObjectFile("gone")));
    EXPECT_EQ(static_cast<unsigned char*>(b->view())[63], 0x5A);
  }
  EXPECT_FALSE(std::filesystem::exists(ObjectFile("gone")));
  EXPECT_FALSE(std::filesystem::exists(ObjectFile("gone", "%guard")));
  auto c = SharedMemory::Open("gone", 64);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->already_existed());
  EXPECT_TRUE(AllZero(c->view(), 64));
}

TEST(SharedMemory, UnmappedViewKeepsTheBlockAlive) {
  auto a = SharedMemory::Open("kept", 16);
  ASSERT_TRUE(a);
  std::memcpy(a->view(), "kept", 4);
  a->UnmapView();
  EXPECT_EQ(a->view(), nullptr);
  auto b = SharedMemory::Open("kept", 16);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->already_existed());
  EXPECT_EQ(std::memcmp(b->view(), "kept", 4), 0);
}

TEST(SharedMemory, SizesThatCannotBeMappedFail) {
  auto small = SharedMemory::Open("sized", 100);
  ASSERT_TRUE(small);
  // A view past the end of the existing block would fault when touched.
  errno = 0;
  EXPECT_FALSE(SharedMemory::Open("sized", 8192));
  EXPECT_EQ(errno, EINVAL);
  auto smaller = SharedMemory::Open("sized", 10);
  ASSERT_TRUE(smaller);
  EXPECT_TRUE(smaller->already_existed());
  EXPECT_FALSE(SharedMemory::Open("zero", 0));
  // The failed opens left nothing behind.
  small.reset();
  smaller.reset();
  EXPECT_FALSE(std::filesystem::exists(ObjectFile("sized")));
  EXPECT_FALSE(std::filesystem::exists(ObjectFile("zero")));
}

TEST(SharedMemory, EmptyNameGivesAPrivateBlock) {
  auto a = SharedMemory::Open("", 32);
  auto b = SharedMemory::Open("", 32);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(b->already_existed());
  EXPECT_EQ(a->descriptor(), -1);
  static_cast<char*>(a->view())[0] = 1;
  EXPECT_EQ(static_cast<char*>(b->view())[0], 0);
}

TEST(SharedMemory, SessionsAreApart) {
  auto mine = SharedMemory::Open("scoped", 8);
  ASSERT_TRUE(mine);
  std::string session = platform::SessionKey();
  setenv("WEX_SESSION", (session + "x").c_str(), 1);
  auto other = SharedMemory::Open("scoped", 8);
  setenv("WEX_SESSION", session.c_str(), 1);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->already_existed());
}

TEST(SharedMemory, ObjectOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  auto path = ObjectFile("foreign");
  // Made under a name no sweep looks at and moved in whole: a file of ours under the
  // object's name looks abandoned, and any process's next named open would remove it.
  auto making = std::filesystem::path("/dev/shm") / ("making." + path.filename().string());
  {
    FILE* f = std::fopen(making.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ASSERT_EQ(chown(making.c_str(), 65534, 65534), 0);
  chmod(making.c_str(), 0666);
  ASSERT_EQ(rename(making.c_str(), path.c_str()), 0);
  errno = 0;
  EXPECT_FALSE(SharedMemory::Open("foreign", 8));
  EXPECT_EQ(errno, EACCES);
  std::filesystem::remove(path);
  std::filesystem::remove(ObjectFile("foreign", "%guard"));
}

TEST(SharedMemory, AnotherProcessSeesTheBytesAndADeadOneLeavesNothing) {
  auto mine = SharedMemory::Open("across", 256);
  ASSERT_TRUE(mine);
  std::memcpy(mine->view(), "parent", 6);
  int rc = RunInChild([] {
    auto theirs = SharedMemory::Open("across", 256);
    if (!theirs || !theirs->already_existed()) return 1;
    if (std::memcmp(theirs->view(), "parent", 6) != 0) return 2;
    std::memcpy(static_cast<char*>(theirs->view()) + 100, "child", 5);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::memcmp(static_cast<char*>(mine->view()) + 100, "child", 5), 0);
  mine.reset();

  // A process that dies holding the only handle leaves stale files but no stale block.
  rc = RunInChild([] {
    auto only = SharedMemory::Open("across", 256);
    if (!only || only->already_existed()) return 1;
    std::memset(only->view(), 0xEE, 256);
    kill(getpid(), SIGKILL);
    return 2;
  });
  EXPECT_EQ(rc, 128 + SIGKILL);
  auto next = SharedMemory::Open("across", 256);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->already_existed());
  EXPECT_TRUE(AllZero(next->view(), 256));
}

// A manager reaches the blocks of an agent that runs in a session of its own.
TEST(SharedMemory, AThreadNamesTheObjectsOfTheSessionItOverrides) {
  const std::string own = platform::SessionKey();
  const std::string other = "agent-" + std::to_string(getpid());
  std::unique_ptr<SharedMemory> theirs;
  {
    platform::SessionOverride session(other);
    EXPECT_EQ(platform::SessionKey(), other);
    theirs = SharedMemory::Open("block", 16);
  }
  EXPECT_EQ(platform::SessionKey(), own);
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(theirs->already_existed());
  std::memcpy(theirs->view(), "manager", 7);
  int rc = RunInChild([&] {
    setenv("WEX_SESSION", other.c_str(), 1);
    auto block = SharedMemory::Open("block", 16);
    return block && block->already_existed() && std::memcmp(block->view(), "manager", 7) == 0 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  auto mine = SharedMemory::Open("block", 16);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->already_existed());
}

// An agent killed in a session that nobody opens again leaves its files; the next named
// open anywhere removes them, and leaves every object that still has a holder.
TEST(SharedMemory, ObjectsWhoseHoldersWereKilledAreRemovedByTheNextOpen) {
  const std::string session = "killed-" + std::to_string(getpid());
  auto kept = SharedMemory::Open("kept", 64);
  ASSERT_TRUE(kept);
  int rc = RunInChild([&] {
    setenv("WEX_SESSION", session.c_str(), 1);
    auto block = SharedMemory::Open("left", 64);
    auto mutex = NamedMutex::Open("left");
    if (!block || !mutex || mutex->Lock(0) != LockResult::kAcquired) return 1;
    kill(getpid(), SIGKILL);
    return 2;
  });
  ASSERT_EQ(rc, 128 + SIGKILL);
  auto left_file = [&](const char* suffix) {
    return std::filesystem::path("/dev/shm") / ("wex." + std::to_string(getuid()) + "." + session + ".left" + suffix);
  };
  // The child made both objects (it got past its opens). They may already be gone here:
  // any named open of this user, another test's included, sweeps them.

  auto other = SharedMemory::Open("other", 64);
  ASSERT_TRUE(other);
  for (const char* suffix : {"", "%guard", "%mutex", "%mutex%guard"}) {
    EXPECT_FALSE(std::filesystem::exists(left_file(suffix))) << suffix;
  }
  EXPECT_TRUE(std::filesystem::exists(ObjectFile("kept")));
  EXPECT_TRUE(std::filesystem::exists(ObjectFile("other")));
}

// Processes open and close blocks side by side. Opening and closing "counted" happens
// under a named mutex that every round opens afresh, so a block that reports it
// already existed must show the other holders and a fresh one must be all zeros;
// "loose" is opened and closed with no order at all.
TEST(SharedMemory, ConcurrentOpenersAgreeOnLifetime) {
  constexpr int kChildren = 4;
  constexpr int kRounds = 300;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        auto loose = SharedMemory::Open("loose", 4096);
        if (!loose) _exit(1);
        static_cast<volatile char*>(loose->view())[4095] = 1;
        auto mutex = NamedMutex::Open("churn");
        if (!mutex || mutex->Lock(10000) != LockResult::kAcquired) _exit(2);
        auto block = SharedMemory::Open("counted", 4096);
        if (!block) _exit(3);
        // words[0] counts the current holders of the block.
        auto* words = static_cast<volatile uint32_t*>(block->view());
        if (block->already_existed() != (words[0] != 0)) _exit(4);
        words[0] = words[0] + 1;
        mutex->Unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (c + 1)));
        if (mutex->Lock(10000) != LockResult::kAcquired) _exit(5);
        words[0] = words[0] - 1;
        block.reset();
        mutex->Unlock();
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    bool ended = testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120s);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  for (const char* name : {"loose", "counted", "churn%mutex"}) {
    EXPECT_FALSE(std::filesystem::exists(ObjectFile(name))) << name;
    EXPECT_FALSE(std::filesystem::exists(ObjectFile(name, "%guard"))) << name;
  }
}

TEST(NamedMutex, TimedLockAgainstAnotherThread) {
  auto mutex = NamedMutex::Open("timed");
  ASSERT_TRUE(mutex);
  EXPECT_FALSE(mutex->already_existed());
  auto again = NamedMutex::Open("timed");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_existed());

  ASSERT_EQ(mutex->Lock(platform::kInfinite), LockResult::kAcquired);
  ASSERT_EQ(mutex->Lock(0), LockResult::kAcquired);  // recursive
  std::atomic<int> zero{-1}, short_wait{-1};
  std::chrono::steady_clock::duration waited{};
  std::thread other([&] {
    zero = static_cast<int>(again->Lock(0));
    auto start = std::chrono::steady_clock::now();
    short_wait = static_cast<int>(again->Lock(60));
    waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(again->Unlock());  // not the owner
  });
  other.join();
  EXPECT_EQ(zero, static_cast<int>(LockResult::kTimedOut));
  EXPECT_EQ(short_wait, static_cast<int>(LockResult::kTimedOut));
  EXPECT_GE(waited, 55ms);
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_FALSE(mutex->Unlock());

  std::atomic<int> free_now{-1};
  std::thread taker([&] {
    free_now = static_cast<int>(again->Lock(1000));
    again->Unlock();
  });
  taker.join();
  EXPECT_EQ(free_now, static_cast<int>(LockResult::kAcquired));
}

TEST(NamedMutex, WaiterGetsItWhenReleased) {
  auto mutex = NamedMutex::Open("handover");
  ASSERT_TRUE(mutex);
  ASSERT_EQ(mutex->Lock(0), LockResult::kAcquired);
  std::atomic<int> answer{-1};
  std::thread waiter([&] {
    answer = static_cast<int>(mutex->Lock(30000));
    mutex->Unlock();
  });
  std::this_thread::sleep_for(20ms);
  mutex->Unlock();
  waiter.join();
  EXPECT_EQ(answer, static_cast<int>(LockResult::kAcquired));
}

TEST(NamedMutex, OwnerProcessThatDiedCountsAsAcquired) {
  auto mutex = NamedMutex::Open("abandoned");
  ASSERT_TRUE(mutex);
  int rc = RunInChild([] {
    auto theirs = NamedMutex::Open("abandoned");
    if (!theirs || !theirs->already_existed()) return 1;
    if (theirs->Lock(1000) != LockResult::kAcquired) return 2;
    kill(getpid(), SIGKILL);
    return 3;
  });
  ASSERT_EQ(rc, 128 + SIGKILL);
  EXPECT_EQ(mutex->Lock(0), LockResult::kAcquired);
  EXPECT_TRUE(mutex->Unlock());
  // Made consistent: it keeps working afterwards.
  std::atomic<int> later{-1};
  std::thread t([&] {
    later = static_cast<int>(mutex->Lock(1000));
    mutex->Unlock();
  });
  t.join();
  EXPECT_EQ(later, static_cast<int>(LockResult::kAcquired));
}

TEST(NamedMutex, EmptyNameIsPrivate) {
  auto a = NamedMutex::Open("");
  auto b = NamedMutex::Open("");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(b->already_existed());
  ASSERT_EQ(a->Lock(0), LockResult::kAcquired);
  std::atomic<int> other{-1};
  std::thread t([&] {
    other = static_cast<int>(b->Lock(0));
    b->Unlock();
  });
  t.join();
  EXPECT_EQ(other, static_cast<int>(LockResult::kAcquired));
  a->Unlock();
}

}  // namespace
