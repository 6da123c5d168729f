// Named locks that die with their process: single-instance guards of the host programs
// and "is that agent running" checks. A lock is an flock on a per-user, per-session
// lock file in the private runtime folder; the file merely existing means nothing. The
// holder removes the file when it lets go; one left by a killed holder is removed by the
// next acquire.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

namespace platform {

class InstanceLock {
 public:
  // The lock, or null when another holder has it (or it cannot be made).
  static std::unique_ptr<InstanceLock> TryAcquire(std::string_view name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// True while some process holds the named lock.
bool IsNamedLockHeld(std::string_view name);

std::filesystem::path NamedLockPath(std::string_view name);

}  // namespace platform
