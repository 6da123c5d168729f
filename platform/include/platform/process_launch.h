// Starting another program: an absolute path and an argument vector, never a shell or
// a search of PATH. The handle waits for the child and ends it; every child is reaped,
// also when its handle goes away first.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

class LaunchedProcess {
 public:
  // argv[0] is `path`; `args` follow. Null when the path is not absolute or the spawn
  // fails (`error` then holds errno).
  static std::unique_ptr<LaunchedProcess> Spawn(const std::string& path, const std::vector<std::string>& args,
                                                int* error = nullptr);
  // Hands a child still running to the reaper, which waits for it in the background.
  ~LaunchedProcess();
  LaunchedProcess(const LaunchedProcess&) = delete;
  LaunchedProcess& operator=(const LaunchedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal for a killed child) when it ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Ends the child at once (SIGKILL).
  bool Terminate();

 private:
  LaunchedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  bool Reap(bool block);
  pid_t pid_;
  int pidfd_;
  std::optional<int> status_;
};

}  // namespace platform
