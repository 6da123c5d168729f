/*
 * Implements the lock, event and shared memory classes on top of the C++ library, pthreads and the
 * platform layer. The critical section, the unnamed mutex and the event keep their state behind an
 * impl pointer, while the named mutex and the shared block hold a platform handle. Lock, unlock
 * and wait calls on an object without its impl or handle return a failure code or, where they
 * return nothing, do nothing.
 */
#include "wex/locks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <pthread.h>

#include "platform/named_objects.h"
#include "platform/robust_mutex.h"
#include "wex/file_log.h"

class CWexCritSecImp {
 public:
  // Recursive, so a thread that holds the section may lock it again; it must then unlock it as
  // many times.
  std::recursive_mutex mutex;
};

CWexCritSec::CWexCritSec() : impl_(new CWexCritSecImp()) {}
CWexCritSec::~CWexCritSec() { delete impl_; }

// The time-out is ignored: this form blocks as long as the void one and returns 0 once the section
// is held.
int CWexCritSec::Lock(uint32_t /*timeout_ms*/) {
  if (impl_ == nullptr) return -1;
  impl_->mutex.lock();
  return 0;
}

void CWexCritSec::Lock() {
  if (impl_ != nullptr) impl_->mutex.lock();
}

void CWexCritSec::Unlock() {
  if (impl_ != nullptr) impl_->mutex.unlock();
}

// Robust, so that a thread that ends holding the mutex hands it on as abandoned (0x80)
// instead of wedging it.
class CWexMutexImp {
 public:
  CWexMutexImp() : ok(platform::InitRobustMutex(&mutex, false)) {}
  ~CWexMutexImp() {
    // A mutex that failed to initialise must not be destroyed. Destroying a locked pthread mutex
    // is undefined, hence the release before it.
    if (!ok) return;
    platform::ReleaseIfHeld(&mutex);
    pthread_mutex_destroy(&mutex);
  }

  pthread_mutex_t mutex;
  bool ok;
};

CWexMutex::CWexMutex() : impl_(new CWexMutexImp()) {
  // A failed initialisation ends as a null impl_, the one state the other methods test for.
  if (!impl_->ok) {
    delete impl_;
    impl_ = nullptr;
  }
}

CWexMutex::~CWexMutex() { delete impl_; }

int CWexMutex::Lock(uint32_t timeout_ms) {
  if (impl_ == nullptr) return static_cast<int>(kWexWaitFailedCode);
  switch (platform::LockRobustMutex(&impl_->mutex, timeout_ms)) {
    case platform::RobustLockResult::kAcquired:
      return static_cast<int>(kWexWaitObject0);
    // The caller owns the mutex in this case too and must unlock it. The code tells it that the
    // last holder ended without unlocking, so the guarded data may be half changed.
    case platform::RobustLockResult::kAbandoned:
      return static_cast<int>(kWexWaitAbandoned);
    case platform::RobustLockResult::kTimedOut:
      return static_cast<int>(kWexWaitTimeout);
    default:
      return static_cast<int>(kWexWaitFailedCode);
  }
}

void CWexMutex::Lock() {
  if (impl_ != nullptr) platform::LockRobustMutex(&impl_->mutex, kWexInfinite);
}

void CWexMutex::Unlock() {
  if (impl_ != nullptr) platform::UnlockRobustMutex(&impl_->mutex);
}

CWexNamedMutexW::CWexNamedMutexW(const char* name, bool log)
    : handle_(platform::NamedMutex::Open(name == nullptr ? "" : name)) {
  if (handle_ && handle_->already_existed()) {
    already_existed_ = true;
    if (log) WEX_LOG_INFO("already existing mutex(%s)", name);
  }
}

CWexNamedMutexW::~CWexNamedMutexW() = default;

int CWexNamedMutexW::Lock(uint32_t timeout_ms) {
  if (!handle_) return kWexWaitFailed;
  switch (handle_->Lock(timeout_ms)) {
    case platform::NamedMutex::LockResult::kAcquired:
      return kWexWaitAcquired;
    case platform::NamedMutex::LockResult::kTimedOut:
      return kWexWaitTimedOut;
    default:
      return kWexWaitFailed;
  }
}

void CWexNamedMutexW::Lock() {
  if (handle_) handle_->Lock(platform::kInfinite);
}

void CWexNamedMutexW::Unlock() {
  if (handle_) handle_->Unlock();
}

class CWexEventImp {
 public:
  explicit CWexEventImp(bool manual) : manual_reset(manual) {}
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  bool manual_reset;
};

// Only the value 1 gives a manual-reset event; 2 or -1 gives one that resets itself.
CWexEvent::CWexEvent(int manual_reset) : impl_(new CWexEventImp(manual_reset == 1)) {}
CWexEvent::~CWexEvent() { delete impl_; }

void CWexEvent::Set() {
  if (impl_ == nullptr) return;
  // Notify under the lock: a woken waiter may delete the event as soon as it returns.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->signalled = true;
  // A manual event stays signalled and may let every waiter through. An automatic one is used up
  // by a single waiter, so waking one is enough.
  if (impl_->manual_reset) impl_->cv.notify_all();
  else impl_->cv.notify_one();
}

int CWexEvent::Wait(uint32_t timeout_ms) {
  if (impl_ == nullptr) return kWexWaitFailed;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // Testing the flag makes a Set that came before the Wait count, and sends a spurious wake-up
  // back to waiting.
  auto ready = [this] { return impl_->signalled; };
  if (timeout_ms == kWexInfinite) {
    impl_->cv.wait(lock, ready);
  } else if (timeout_ms == 0) {
    // A poll: loops ask this once per message, and a wait on an expired deadline still
    // costs a system call.
    if (!ready()) return kWexWaitTimedOut;
  } else if (!impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return kWexWaitTimedOut;
  }
  // Still under the lock, so one Set lets one waiter through. Two Sets with no Wait between them
  // also count as one.
  if (!impl_->manual_reset) impl_->signalled = false;
  return kWexWaitAcquired;
}

int CWexEvent::Wait() { return Wait(kWexInfinite); }

void CWexEvent::Reset() {
  if (impl_ == nullptr) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->signalled = false;
}

CWexSharedMemW::CWexSharedMemW(bool log) : log_(log) {}

CWexSharedMemW::~CWexSharedMemW() {
  Close();
  handle_.reset();
}

void* CWexSharedMemW::Open(const char* name, uint32_t size) {
  // A null name opens nothing and leaves the present view in place.
  if (name == nullptr) return view_;
  // Open the new block before letting go of the previous one, so that reopening the
  // same name keeps its contents.
  std::unique_ptr<platform::SharedMemory> next = platform::SharedMemory::Open(name, size);
  // Unmaps the old view while its handle is still there; the assignment below then drops that
  // handle.
  Close();
  handle_ = std::move(next);
  already_existed_ = false;
  if (!handle_) return nullptr;
  if (handle_->already_existed()) {
    already_existed_ = true;
    if (log_) WEX_LOG_INFO("already existing shm(%s)", name);
  }
  view_ = handle_->view();
  return view_;
}

// Gives up the view only. The handle stays until the next Open or the destructor.
int CWexSharedMemW::Close() {
  if (handle_) handle_->UnmapView();
  view_ = nullptr;
  return 0;
}
