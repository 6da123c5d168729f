/*
 * Checks that a launched program inherits neither the parent's open descriptors nor its blocked
 * signals. The test sets up both conditions in its own process, spawns a sleep, and then inspects
 * the child through /proc.
 */
#include "platform/process_launch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;

// The signals blocked in the process's status ("SigBlk"), as hex text.
std::string BlockedSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The label "SigBlk:" is 7 characters long, so the search for the value starts just after it.
    if (line.rfind("SigBlk:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
  }
  return {};
}

TEST(LaunchedProcess, ChildGetsNoDescriptorOfOursAndNoBlockedSignal) {
  // A listener opened without close-on-exec, as some libraries open theirs.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  struct stat ours {};
  ASSERT_EQ(::fstat(listener, &ours), 0);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);

  auto child = platform::LaunchedProcess::Spawn("/bin/sleep", {"30"});
  // Restored before the assertion below can leave the test, which would keep SIGTERM blocked for
  // later tests.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(child);
  // Once the child runs the new program, its descriptors and mask are the program's.
  const std::filesystem::path exe = "/proc/" + std::to_string(child->pid()) + "/exe";
  // Before the exec this link still names the test's own binary. The wait is bounded at 3000
  // rounds of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && std::filesystem::read_symlink(exe).filename() != "sleep"; ++i) usleep(10000);
  ASSERT_EQ(std::filesystem::read_symlink(exe).filename(), "sleep");
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
    struct stat theirs {};
    if (::stat(entry.path().c_str(), &theirs) != 0) continue;
    // Device and inode together identify the socket, whatever descriptor number it might have in
    // the child.
    EXPECT_FALSE(theirs.st_ino == ours.st_ino && theirs.st_dev == ours.st_dev) << entry.path();
  }
  EXPECT_EQ(BlockedSignals(child->pid()), "0000000000000000");
  EXPECT_TRUE(child->Terminate());
  EXPECT_TRUE(child->Wait(30s));
  ::close(listener);
}

}  // namespace
