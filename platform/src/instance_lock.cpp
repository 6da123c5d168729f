#include "platform/instance_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/session.h"
#include "platform/user_dirs.h"

namespace platform {

std::filesystem::path NamedLockPath(std::string_view name) {
  std::filesystem::path dir = RuntimeDir();
  if (dir.empty()) return {};
  return dir / (ScopedObjectName(name) + ".lock");
}

std::unique_ptr<InstanceLock> InstanceLock::TryAcquire(std::string_view name) {
  std::filesystem::path path = NamedLockPath(name);
  if (path.empty()) return nullptr;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

bool IsNamedLockHeld(std::string_view name) {
  std::filesystem::path path = NamedLockPath(name);
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace platform
