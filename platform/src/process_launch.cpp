/*
 * Starts a program with posix_spawn and follows it until its exit status has been collected. Spawn
 * returns an object that holds the pid and, when the kernel grants one, a pidfd; Wait, Running and
 * the destructor all go through Reap, which calls waitpid and caches the result in status_. Once a
 * child is reaped its pid may be given to another process, so Reap and Terminate look at status_
 * before they use the pid.
 */
#include "platform/process_launch.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

std::unique_ptr<LaunchedProcess> LaunchedProcess::Spawn(const std::string& path, const std::vector<std::string>& args,
                                                         int* error) {
  if (path.empty() || path.front() != '/') {
    if (error != nullptr) *error = EINVAL;
    return nullptr;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child gets none of our descriptors beyond the standard three (libraries that
  // open sockets without close-on-exec would hand it our listeners) and no blocked signal.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (error != nullptr) *error = rc;
    return nullptr;
  }
  // On failure the -1 is kept: Wait then polls with short sleeps and Terminate falls back to kill.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::unique_ptr<LaunchedProcess>(new LaunchedProcess(pid, pidfd));
}

LaunchedProcess::~LaunchedProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
  // A child that is never reaped stays a zombie as long as this process lives, so one still
  // running is left to a detached thread that blocks in waitpid. The thread captures a copy of the
  // pid, since the object is gone by then.
  if (!status_ && !Reap(false)) {
    pid_t pid = pid_;
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

bool LaunchedProcess::Reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return false;
  // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> LaunchedProcess::Wait(std::chrono::milliseconds timeout) {
  if (Reap(false)) return status_;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    // A pidfd turns readable when the process ends, so the blocking Reap returns promptly.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) Reap(true);
  } else {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Reap(false) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return status_;
}

bool LaunchedProcess::Running() { return !Reap(false); }

bool LaunchedProcess::Terminate() {
  if (status_) return false;
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
  return ::kill(pid_, SIGKILL) == 0;
}

}  // namespace platform
