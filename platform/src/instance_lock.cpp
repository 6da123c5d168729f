#include "platform/instance_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/session.h"
#include "platform/user_dirs.h"
#include "runtime_files.h"

namespace platform {

std::filesystem::path NamedLockPath(std::string_view name) {
  std::filesystem::path dir = RuntimeDir();
  if (dir.empty()) return {};
  return dir / (ScopedObjectName(name) + ".lock");
}

std::unique_ptr<InstanceLock> InstanceLock::TryAcquire(std::string_view name) {
  std::filesystem::path path = NamedLockPath(name);
  if (path.empty()) return nullptr;
  // A start: what killed holders left goes first.
  RemoveStaleRuntimeFiles(path.parent_path());
  RuntimeFolderLock folder(path.parent_path(), RuntimeFolderLock::Mode::kShared);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, std::move(path)));
}

InstanceLock::~InstanceLock() {
  // Removed while still held and while nobody can be between opening it and locking it;
  // when the folder lock is busy the file stays for the next sweep.
  RuntimeFolderLock folder(path_.parent_path(), RuntimeFolderLock::Mode::kExclusive);
  if (folder.held()) ::unlink(path_.c_str());
  ::close(fd_);
}

bool IsNamedLockHeld(std::string_view name) {
  std::filesystem::path path = NamedLockPath(name);
  if (path.empty()) return false;
  // No folder lock: a sweep removes only files nobody holds, and a probe that meets a
  // removed one answers "not held", which is true. (Waiting behind the sweeps of a busy
  // machine held the callers for seconds.)
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace platform
