// Locks, events and shared memory. Every object owns its system object and frees it
// when destroyed; owners allocate them on the heap and delete them through the
// virtual destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

inline constexpr uint32_t kWexInfinite = 0xFFFFFFFFu;

// Answers of a timed wait on a named mutex, an event and a thread.
enum WexWaitAnswer : int { kWexWaitAcquired = 0, kWexWaitTimedOut = 1, kWexWaitFailed = 2 };

// Raw wait codes that CWexMutex's timed lock answers.
inline constexpr uint32_t kWexWaitObject0 = 0x0;
inline constexpr uint32_t kWexWaitAbandoned = 0x80;
inline constexpr uint32_t kWexWaitTimeout = 0x102;
inline constexpr uint32_t kWexWaitFailedCode = 0xFFFFFFFFu;

class CWexSync {
 public:
  virtual ~CWexSync() = default;
  virtual int Lock(uint32_t timeout_ms) = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

class CWexCritSecImp;

// A recursive lock for the threads of one process. Its timed lock ignores the time-out.
class CWexCritSec : public CWexSync {
 public:
  CWexCritSec();
  ~CWexCritSec() override;
  int Lock(uint32_t timeout_ms) override;  // 0, or -1 without an implementation
  void Lock() override;
  void Unlock() override;

 private:
  CWexCritSecImp* impl_;
};

class CWexMutexImp;

// An unnamed recursive mutex; its timed lock answers the raw wait codes
// (0, 0x80 when the previous owner thread ended holding it, 0x102, 0xFFFFFFFF).
class CWexMutex : public CWexSync {
 public:
  CWexMutex();
  ~CWexMutex() override;
  int Lock(uint32_t timeout_ms) override;
  void Lock() override;
  void Unlock() override;

 private:
  CWexMutexImp* impl_;
};

namespace platform {
class NamedMutex;
class SharedMemory;
}  // namespace platform

class CWexNamedMutex : public CWexSync {};

// A recursive mutex shared by name between the processes of one session. A mutex
// whose owner died holding it counts as acquired (answer 0).
class CWexNamedMutexW : public CWexNamedMutex {
 public:
  // `log` is off in the agent program's build, which writes no log lines here.
  explicit CWexNamedMutexW(const char* name, bool log = true);
  ~CWexNamedMutexW() override;
  int Lock(uint32_t timeout_ms) override;  // 0 acquired (also abandoned), 1 timed out, 2 failed
  void Lock() override;
  void Unlock() override;

  bool already_existed() const { return already_existed_; }
  // The system object behind the mutex, null when creation failed.
  platform::NamedMutex* handle() const { return handle_.get(); }

 private:
  bool already_existed_ = false;
  std::unique_ptr<platform::NamedMutex> handle_;
};

class CWexEventImp;

// An unnamed event, initially not signalled; manual-reset when constructed with 1.
class CWexEvent {
 public:
  explicit CWexEvent(int manual_reset);
  virtual ~CWexEvent();
  virtual void Set();
  virtual int Wait(uint32_t timeout_ms);  // 0 signalled, 1 timed out, 2 failed
  virtual int Wait();
  virtual void Reset();

 private:
  CWexEventImp* impl_;
};

class CWexSharedMem {
 public:
  virtual ~CWexSharedMem() = default;
  virtual void* Open(const char* name, uint32_t size) = 0;
  virtual int Close() = 0;
};

// A block of memory shared by name between the processes of one session, zero-filled
// when created. It disappears when the last process closes it, as on
// Windows, so a crashed process leaves nothing stale behind.
class CWexSharedMemW : public CWexSharedMem {
 public:
  explicit CWexSharedMemW(bool log = true);
  ~CWexSharedMemW() override;
  // Creates or opens the block and maps it whole; answers the view, or null on failure.
  // A null name does nothing and answers the current view. Opening another block lets
  // go of the one opened before.
  void* Open(const char* name, uint32_t size) override;
  // The name the host programs use for the same operation.
  void* Create(const char* name, uint32_t size) { return Open(name, size); }
  // Unmaps the view; the block stays open until the object is destroyed.
  int Close() override;

  bool already_existed() const { return already_existed_; }
  platform::SharedMemory* handle() const { return handle_.get(); }
  void* view() const { return view_; }

 private:
  bool log_;
  bool already_existed_ = false;
  std::unique_ptr<platform::SharedMemory> handle_;
  void* view_ = nullptr;
};
