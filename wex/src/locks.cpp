#include "wex/locks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

class CWexCritSecImp {
 public:
  std::recursive_mutex mutex;
};

CWexCritSec::CWexCritSec() : impl_(new CWexCritSecImp()) {}
CWexCritSec::~CWexCritSec() { delete impl_; }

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

class CWexEventImp {
 public:
  explicit CWexEventImp(bool manual) : manual_reset(manual) {}
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  bool manual_reset;
};

CWexEvent::CWexEvent(int manual_reset) : impl_(new CWexEventImp(manual_reset == 1)) {}
CWexEvent::~CWexEvent() { delete impl_; }

void CWexEvent::Set() {
  if (impl_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->signalled = true;
  }
  if (impl_->manual_reset) impl_->cv.notify_all();
  else impl_->cv.notify_one();
}

int CWexEvent::Wait(uint32_t timeout_ms) {
  if (impl_ == nullptr) return kWexWaitFailed;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  auto ready = [this] { return impl_->signalled; };
  if (timeout_ms == kWexInfinite) {
    impl_->cv.wait(lock, ready);
  } else if (!impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return kWexWaitTimedOut;
  }
  if (!impl_->manual_reset) impl_->signalled = false;
  return kWexWaitAcquired;
}

int CWexEvent::Wait() { return Wait(kWexInfinite); }

void CWexEvent::Reset() {
  if (impl_ == nullptr) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->signalled = false;
}
