// Helpers for tests that start other programs: child processes that are always
// reaped, scratch folders that are always removed, free loopback ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// A started program. The destructor kills it (SIGKILL) and reaps it if it still runs,
// so a failing test leaves nothing behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // Starts argv[0] (looked up in PATH when it has no slash) with the given
  // environment additions ("NAME=value"), stdout and stderr to `log_file` when given.
  static std::optional<ChildProcess> Start(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env = {},
                                           const std::filesystem::path& log_file = {},
                                           const std::filesystem::path& work_dir = {});

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; answers the exit status (128 + signal for a killed child),
  // or nothing when the time ran out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill(int signal_number);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Asks every one to end (SIGTERM) at once, then kills (SIGKILL) each that has not ended
// within `grace`.
void EndAll(const std::vector<ChildProcess*>& processes, std::chrono::milliseconds grace);

// A fresh folder below the system's temporary folder, removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "t");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, kept from every other caller on the
// machine while this process lives (0 when none is left).
unsigned short FreeLoopbackPort();

// Holds a fixed loopback port for this process across every test run on the machine
// (CTest's resource locks hold only within one run, and suites of two builds may run
// side by side). Waits until no other holder is left; the kernel lets go of it when
// the process ends, however it ends.
class LoopbackPortLock {
 public:
  explicit LoopbackPortLock(unsigned short port);
  LoopbackPortLock(const LoopbackPortLock&) = delete;
  LoopbackPortLock& operator=(const LoopbackPortLock&) = delete;
  ~LoopbackPortLock();
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The folder of the running test executable (helper programs are built beside it).
std::filesystem::path ExecutableDir();

// A file of this build tree by its path from the tree's top (`qvl/libpeloqvl.so`): a test
// executable lives in its component's folder, one below the top. Found at run time, so
// that no object carries the tree's absolute path and a clone elsewhere compiles the same.
std::filesystem::path BuildTreeFile(std::string_view relative);

// The threads of this process that the program started: every kernel task but those a
// sanitizer runtime starts beside the process's first thread (the thread sanitizer's
// background thread). Tests compare it with a count taken before they started threads.
int ProcessThreadCount();

// A number of /proc/<pid>/status ("Threads", "VmRSS" in KiB); -1 when it is not there.
int64_t ProcessStatusNumber(pid_t pid, const std::string& field);

// Polls `condition` until it holds or `timeout` passed.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace testsupport
