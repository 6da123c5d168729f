#include "platform/named_objects.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/robust_mutex.h"
#include "platform/session.h"

namespace platform {

namespace {

// A guard is only held while a handle is opened or closed; a holder that takes longer
// than this is stuck, and the caller fails instead of hanging with it.
constexpr std::chrono::milliseconds kGuardWait{10000};

// Escaped names never hold a bare '%' before a letter outside A-F, so these suffixes
// cannot meet a user's object name.
constexpr const char* kGuardSuffix = "%guard";
constexpr const char* kMutexSuffix = "%mutex";

bool OwnedByUs(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (st.st_uid != geteuid()) {
    errno = EACCES;
    return false;
  }
  return true;
}

int OpenOwnObject(const std::string& object_name) {
  int fd = shm_open(object_name.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return -1;
  // Another user may have put a file of that name into the shared folder first.
  if (!OwnedByUs(fd)) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// The per-name lock that serialises probing, creation and removal of one object.
class GuardLock {
 public:
  static std::optional<GuardLock> Take(const std::string& object_name) {
    std::string name = object_name + kGuardSuffix;
    auto deadline = std::chrono::steady_clock::now() + kGuardWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int fd = OpenOwnObject(name);
      if (fd < 0) return std::nullopt;
      while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
          int saved = errno == EWOULDBLOCK ? ETIMEDOUT : errno;
          close(fd);
          errno = saved;
          return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
      }
      // The previous last closer may have removed this guard while we waited for it;
      // then a fresh one is the live guard.
      struct stat st {};
      if (fstat(fd, &st) == 0 && st.st_nlink > 0) return GuardLock(std::move(name), fd);
      close(fd);
    }
  }

  // Takes the guard only when nobody holds it now; a sweep never waits for a live opener.
  static std::optional<GuardLock> TryTake(const std::string& object_name) {
    std::string name = object_name + kGuardSuffix;
    int fd = OpenOwnObject(name);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
      close(fd);
      return std::nullopt;
    }
    return GuardLock(std::move(name), fd);
  }

  GuardLock(GuardLock&& other) noexcept : name_(std::move(other.name_)), fd_(other.fd_) { other.fd_ = -1; }
  GuardLock& operator=(GuardLock&&) = delete;
  ~GuardLock() {
    if (fd_ >= 0) close(fd_);
  }

  // Removes the guard's name while holding it; waiters notice and start over.
  void RemoveName() { shm_unlink(name_.c_str()); }

 private:
  GuardLock(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  int fd_;
};

void* MapShared(int fd, size_t size) {
  int flags = fd < 0 ? MAP_SHARED | MAP_ANONYMOUS : MAP_SHARED;
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Removes the object `object_name` ("/" + file name) when no handle to it is open, the
// same test and removal as the last closer's, which a killed holder never ran.
void RemoveIfAbandoned(const std::string& object_name) {
  std::optional<GuardLock> guard = GuardLock::TryTake(object_name);
  if (!guard) return;
  int fd = shm_open(object_name.c_str(), O_RDWR, 0);
  if (fd < 0) {
    // A guard without its object: an opener died between the two.
    if (errno == ENOENT) guard->RemoveName();
    return;
  }
  if (OwnedByUs(fd) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
    shm_unlink(object_name.c_str());
    guard->RemoveName();
  }
  close(fd);
}

// Objects of this user (any session) whose holders were all killed stay in /dev/shm
// until someone opens the same name again, and a session that is never used again
// would keep them for ever; every named open clears them.
void SweepAbandonedObjects() {
  const std::string prefix = "wex." + std::to_string(getuid()) + ".";
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    if (EndsWith(name, kGuardSuffix)) name.remove_suffix(std::string_view(kGuardSuffix).size());
    names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) RemoveIfAbandoned("/" + name);
}

}  // namespace

std::unique_ptr<SharedMemory> SharedMemory::Open(std::string_view name, size_t size) {
  std::string object_name = name.empty() ? std::string() : "/" + ScopedObjectName(name);
  return OpenObject(object_name, size, {});
}

std::unique_ptr<SharedMemory> SharedMemory::OpenObject(const std::string& object_name, size_t size,
                                                       const std::function<bool(void*)>& on_create) {
  if (size == 0 || size > static_cast<size_t>(INT32_MAX) * 2 + 1) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<SharedMemory> block(new SharedMemory());
  block->size_ = size;

  if (object_name.empty()) {
    block->view_ = MapShared(-1, size);
    if (block->view_ == nullptr) return nullptr;
    if (on_create && !on_create(block->view_)) return nullptr;
    return block;
  }

  const int saved_errno = errno;
  SweepAbandonedObjects();
  errno = saved_errno;
  std::optional<GuardLock> guard = GuardLock::Take(object_name);
  if (!guard) return nullptr;
  int fd = OpenOwnObject(object_name);
  if (fd < 0) return nullptr;
  block->object_name_ = object_name;
  block->fd_ = fd;

  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // No other handle is open: whatever the file holds is left over from processes
    // that are gone, and the block starts afresh.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
    block->view_ = MapShared(fd, size);
    if (block->view_ == nullptr) return nullptr;
    if (on_create && !on_create(block->view_)) return nullptr;
    // Safe to go from exclusive to shared non-atomically: no one else probes while we
    // hold the guard.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) return nullptr;
    return block;
  }
  if (errno != EWOULDBLOCK) return nullptr;

  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return nullptr;
  block->already_existed_ = true;
  struct stat st {};
  if (fstat(fd, &st) != 0) return nullptr;
  if (static_cast<uint64_t>(st.st_size) < size) {
    // Touching a view beyond the end of the object would fault.
    errno = EINVAL;
    return nullptr;
  }
  block->view_ = MapShared(fd, size);
  if (block->view_ == nullptr) return nullptr;
  return block;
}

void SharedMemory::UnmapView() {
  if (view_ != nullptr) munmap(view_, size_);
  view_ = nullptr;
}

SharedMemory::~SharedMemory() {
  UnmapView();
  if (fd_ < 0) return;
  int saved = errno;
  std::optional<GuardLock> guard = GuardLock::Take(object_name_);
  // The exclusive probe drops our shared lock when it fails; we close right after.
  if (guard && flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    shm_unlink(object_name_.c_str());
    guard->RemoveName();
  }
  close(fd_);
  errno = saved;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name) {
  std::string object_name = name.empty() ? std::string() : "/" + ScopedObjectName(name) + kMutexSuffix;
  auto init = [shared = !name.empty()](void* view) {
    return InitRobustMutex(static_cast<pthread_mutex_t*>(view), shared);
  };
  std::unique_ptr<SharedMemory> block = SharedMemory::OpenObject(object_name, sizeof(pthread_mutex_t), init);
  if (!block) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(block)));
}

NamedMutex::~NamedMutex() { ReleaseIfHeld(static_cast<pthread_mutex_t*>(block_->view())); }

NamedMutex::LockResult NamedMutex::Lock(uint32_t timeout_ms) {
  switch (LockRobustMutex(static_cast<pthread_mutex_t*>(block_->view()), timeout_ms)) {
    case RobustLockResult::kAcquired:
    case RobustLockResult::kAbandoned:
      // A dead owner's mutex is ours, as on Windows.
      return LockResult::kAcquired;
    case RobustLockResult::kTimedOut:
      return LockResult::kTimedOut;
    default:
      return LockResult::kFailed;
  }
}

bool NamedMutex::Unlock() { return UnlockRobustMutex(static_cast<pthread_mutex_t*>(block_->view())); }

}  // namespace platform
