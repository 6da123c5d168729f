// A worker thread. A CWexThreadW is one started thread. Its owner deletes it after the
// thread has ended, unless it was created with kWexThreadSelfDelete, in which case the
// thread's procedure deletes it.
//
// There is no safe forced stop on this platform. Terminate marks the thread as
// terminated (its procedure should test IsTerminated and leave) and lets it run on
// by itself. What the running thread itself needs (its argument block, its "ended"
// signal) stays alive until it really ends, also when its object is deleted first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// A thread procedure: one pointer in, a 32-bit exit code out.
using WexThreadProc = uint32_t (*)(void*);

// Flags of CWexThreadW::Create.
inline constexpr uint32_t kWexThreadSelfDelete = 0x1;  // the procedure deletes the object
inline constexpr uint32_t kWexThreadArgBlock = 0x2;    // the procedure gets a WexThreadArgs*

// The stack of a thread created with stack size 0.
inline constexpr uint32_t kWexDefaultStackSize = 262144;

class CWexThreadW;

// What a procedure started with kWexThreadArgBlock receives.
struct WexThreadArgs {
  void* argument;
  CWexThreadW* thread;
};

class CWexThread {
 public:
  virtual ~CWexThread() = default;
  // Answers 0, or the system error number.
  virtual uint32_t Create(void* security, uint32_t stack_size, WexThreadProc procedure, void* argument,
                          uint32_t creation_flags, uint32_t flags) = 0;
  virtual int Wait(uint32_t timeout_ms) = 0;  // 0 ended, 1 timed out, 2 failed (no thread)
  virtual int Wait() = 0;
  virtual int Terminate() = 0;
  virtual int SetPriority(int priority) = 0;
  virtual void OnRegister(int registered) = 0;
  virtual bool IsTerminated() = 0;
};

class CWexThreadW : public CWexThread {
 public:
  CWexThreadW();
  ~CWexThreadW() override;
  CWexThreadW(const CWexThreadW&) = delete;
  CWexThreadW& operator=(const CWexThreadW&) = delete;

  // Starts `procedure` on a new thread. The thread id is known when this returns.
  // A stack size of 0 means kWexDefaultStackSize. The security attributes and the
  // creation flags have no meaning here and are ignored. Answers 0; 87 for a null
  // procedure; 170 while a thread started by this object still runs; else the error
  // of the thread start.
  uint32_t Create(void* security, uint32_t stack_size, WexThreadProc procedure, void* argument,
                  uint32_t creation_flags, uint32_t flags) override;
  int Wait(uint32_t timeout_ms) override;
  int Wait() override;
  // Marks the thread as terminated and leaves it to end by itself. Answers 1 when a
  // thread was started, 0 without one.
  int Terminate() override;
  // Thread priorities are not used on this platform: 1 with a thread, 0 without.
  int SetPriority(int priority) override;
  void OnRegister(int registered) override;
  bool IsTerminated() override;

  uint32_t thread_id() const { return thread_id_.load(std::memory_order_acquire); }
  void set_thread_id(uint32_t id) { thread_id_.store(id, std::memory_order_release); }
  uint32_t flags() const { return flags_; }

 private:
  struct State;
  static void Run(void* state);

  std::atomic<uint32_t> thread_id_{0};
  uint32_t flags_ = 0;
  std::atomic<bool> terminated_{false};
  std::shared_ptr<State> state_;
};
