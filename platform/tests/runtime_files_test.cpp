// Lock files and window sockets of an agent that was killed: the next start (a lock
// taken or a window made) removes them, and leaves those whose holders still live.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "private_runtime.h"

#include "platform/instance_lock.h"
#include "platform/session.h"
#include "platform/window_message.h"

namespace {

// Runs `body` in a forked child that then kills itself; answers the child's status.
int KilledChild(const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!body()) _exit(1);
    kill(getpid(), SIGKILL);
    _exit(2);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(RuntimeFiles, AReleasedLockAndAClosedWindowLeaveNoFile) {
  PrivateRuntime runtime;
  const auto lock_path = platform::NamedLockPath("released");
  auto lock = platform::InstanceLock::TryAcquire("released");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(std::filesystem::exists(lock_path));
  lock.reset();
  EXPECT_FALSE(std::filesystem::exists(lock_path));
  EXPECT_FALSE(platform::IsNamedLockHeld("released"));

  auto window = platform::WindowEndpoint::Create();
  ASSERT_TRUE(window);
  const auto socket_path = platform::WindowSocketPath(window->handle());
  EXPECT_TRUE(std::filesystem::exists(socket_path));
  window.reset();
  EXPECT_FALSE(std::filesystem::exists(socket_path));
}

TEST(RuntimeFiles, TheNextStartRemovesWhatAKilledAgentLeft) {
  struct Case {
    const char* start;
    std::function<bool()> run;
  };
  const Case cases[] = {
      {"a lock taken", [] { return platform::InstanceLock::TryAcquire("next") != nullptr; }},
      {"a window made", [] { return platform::WindowEndpoint::Create() != nullptr; }},
  };
  for (const Case& c : cases) {
    PrivateRuntime runtime;
    // What lives stays: a held lock and a window nobody serves yet, which still listens.
    auto kept_lock = platform::InstanceLock::TryAcquire("kept");
    auto kept_window = platform::WindowEndpoint::Create();
    ASSERT_TRUE(kept_lock && kept_window) << c.start;

    // The agent runs in a session of its own that nobody opens again.
    const std::string session = "killed-" + std::to_string(getpid());
    std::filesystem::path left_lock, left_socket;
    const int status = KilledChild([&] {
      platform::SessionOverride agent_session(session);
      auto lock = platform::InstanceLock::TryAcquire("agent").release();
      auto window = platform::WindowEndpoint::Create().release();
      return lock != nullptr && window != nullptr;
    });
    ASSERT_EQ(status, 128 + SIGKILL) << c.start;
    {
      platform::SessionOverride agent_session(session);
      left_lock = platform::NamedLockPath("agent");
    }
    const auto dir = left_lock.parent_path();
    const auto sockets_of = [&](const std::string& scope) {
      size_t count = 0;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".sock" && name.find("." + scope + ".") != std::string::npos) ++count;
      }
      return count;
    };
    ASSERT_TRUE(std::filesystem::exists(left_lock)) << c.start;
    ASSERT_EQ(sockets_of(session), 1u) << c.start;

    ASSERT_TRUE(c.run()) << c.start;
    EXPECT_FALSE(std::filesystem::exists(left_lock)) << c.start;
    EXPECT_EQ(sockets_of(session), 0u) << c.start;
    EXPECT_TRUE(std::filesystem::exists(platform::WindowSocketPath(kept_window->handle()))) << c.start;
    EXPECT_TRUE(platform::IsNamedLockHeld("kept")) << c.start;
    EXPECT_TRUE(platform::PostWindowMessage(kept_window->handle(), {0xA3DE, 0, 0, {}})) << c.start;
  }
}

// A process that hangs while it holds the folder's lock (stopped by SIGSTOP at the worst
// moment, say) stalls nobody: locks are still taken and released, and what could not be
// removed then is removed once the folder is free again. The holder blocks on a pipe
// rather than stopping itself: the kernel continues the stopped members of a process
// group that becomes orphaned, and a parallel run of the suite saw it let go early.
TEST(RuntimeFiles, AHungHolderOfTheFolderLockStallsNobody) {
  PrivateRuntime runtime;
  const auto lock_path = platform::NamedLockPath("during");
  const auto guard = lock_path.parent_path() / "folder.guard";
  int ready[2], never[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(never), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = ::open(guard.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!::write(ready[1], "x", 1);
    char byte;
    (void)!::read(never[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto lock = platform::InstanceLock::TryAcquire("during");
  EXPECT_TRUE(lock);
  EXPECT_TRUE(platform::IsNamedLockHeld("during"));
  lock.reset();
  EXPECT_TRUE(std::filesystem::exists(lock_path)) << "removed without the folder lock";
  EXPECT_FALSE(platform::IsNamedLockHeld("during"));

  kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  for (int fd : {ready[0], ready[1], never[0], never[1]}) ::close(fd);
  EXPECT_TRUE(platform::InstanceLock::TryAcquire("after"));
  EXPECT_FALSE(std::filesystem::exists(lock_path));
}

}  // namespace
