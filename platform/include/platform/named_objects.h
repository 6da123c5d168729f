// Named shared memory and named mutexes, shared between the processes of one session
// (see session.h), with the lifetime of Windows kernel objects: a
// named object exists while some handle to it is open and disappears with its last
// handle, also when the process holding that handle dies. So a crashed process never
// leaves stale contents or a wedged mutex for the next run.
//
// How: every handle holds a shared flock on the object's file. An opener that, while
// holding the per-name guard lock, gets an exclusive flock knows it is alone: it
// recreates the block zero-filled and reports that it did not exist. The last closer
// removes the object's files; a holder killed before it could close leaves them, and
// the next named open (of any name, in any session of the user) removes every object
// that no handle holds any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// One open handle to a named block of memory, mapped whole while the view is kept.
// The owner holds it through unique_ptr; destruction unmaps and closes the handle.
class SharedMemory {
 public:
  // Opens the block `name` of `size` bytes, creating it zero-filled when no handle to it
  // is open anywhere in the session. An existing block smaller than `size` is not
  // opened. An empty name gives a private block. Answers null on failure, errno set.
  static std::unique_ptr<SharedMemory> Open(std::string_view name, size_t size);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // The mapped block; null after UnmapView.
  void* view() const { return view_; }
  size_t size() const { return size_; }
  bool already_existed() const { return already_existed_; }
  // The descriptor of the object (-1 for a private block); it stays open until
  // destruction.
  int descriptor() const { return fd_; }
  // Unmaps the view and keeps the handle, so the block stays alive.
  void UnmapView();

 private:
  SharedMemory() = default;
  // `on_create` prepares a fresh zero-filled view before any other process can see it;
  // false fails the open.
  static std::unique_ptr<SharedMemory> OpenObject(const std::string& object_name, size_t size,
                                                  const std::function<bool(void*)>& on_create);
  friend class NamedMutex;

  std::string object_name_;  // empty for a private block
  int fd_ = -1;
  void* view_ = nullptr;
  size_t size_ = 0;
  bool already_existed_ = false;
};

// A recursive mutex shared by name between processes. A mutex whose owner thread or
// process ended while holding it is handed to the next locker, which gets it as
// acquired. The owner holds it through unique_ptr.
class NamedMutex {
 public:
  enum class LockResult { kAcquired, kTimedOut, kFailed };

  // Opens or creates the mutex `name`; an empty name gives a mutex of this process
  // alone. Answers null on failure, with errno set.
  static std::unique_ptr<NamedMutex> Open(std::string_view name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // 0 ms only tries; kInfinite waits for ever. A dead owner counts as acquired.
  LockResult Lock(uint32_t timeout_ms);
  // False when the calling thread does not hold the mutex.
  bool Unlock();

  bool already_existed() const { return block_->already_existed(); }
  int descriptor() const { return block_->descriptor(); }

 private:
  explicit NamedMutex(std::unique_ptr<SharedMemory> block) : block_(std::move(block)) {}
  std::unique_ptr<SharedMemory> block_;
};

}  // namespace platform
