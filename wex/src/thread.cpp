#include "wex/thread.h"

#include <semaphore>

#include "platform/thread.h"
#include "wex/file_log.h"
#include "wex/locks.h"

namespace {
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBusy = 170;
}  // namespace

// Everything the running thread touches. The object and the running thread share it,
// so either may go first.
struct CWexThreadW::State {
  WexThreadProc procedure = nullptr;
  void* argument = nullptr;  // what the procedure receives
  WexThreadArgs block{};     // the argument block, when flag bit 1 is set
  CWexThreadW* starting = nullptr;  // the object, valid only until `started` is released
  std::binary_semaphore started{0};
  CWexEvent done{1};
};

CWexThreadW::CWexThreadW() = default;

// The thread, if one still runs, goes on by itself; its state lives until it ends.
CWexThreadW::~CWexThreadW() = default;

void CWexThreadW::Run(void* raw) {
  auto* handed = static_cast<std::shared_ptr<State>*>(raw);
  std::shared_ptr<State> state = std::move(*handed);
  delete handed;
  // The id is in the object before the procedure runs and before Create returns, so a
  // procedure's first Add never meets an id of 0.
  state->starting->set_thread_id(platform::CurrentThreadId());
  state->starting = nullptr;
  state->started.release();
  state->procedure(state->argument);
  state->done.Set();
}

uint32_t CWexThreadW::Create(void* /*security*/, uint32_t stack_size, WexThreadProc procedure, void* argument,
                             uint32_t /*creation_flags*/, uint32_t flags) {
  if (procedure == nullptr) return kErrorInvalidParameter;
  if (state_ && state_->done.Wait(0) != kWexWaitAcquired) return kErrorBusy;

  auto state = std::make_shared<State>();
  state->procedure = procedure;
  state->block = WexThreadArgs{argument, this};
  state->argument = (flags & kWexThreadArgBlock) != 0 ? static_cast<void*>(&state->block) : argument;
  state->starting = this;
  flags_ = flags;
  terminated_.store(false, std::memory_order_relaxed);
  thread_id_.store(0, std::memory_order_relaxed);
  state_ = state;

  auto* handed = new std::shared_ptr<State>(state);
  uint32_t error = platform::StartDetachedThread(stack_size == 0 ? kWexDefaultStackSize : stack_size, &Run, handed);
  if (error != 0) {
    delete handed;
    state_.reset();
    return error;
  }
  // From here on the procedure may delete this object (flag bit 0): only the local
  // reference to the state is used.
  state->started.acquire();
  return 0;
}

int CWexThreadW::Wait(uint32_t timeout_ms) {
  if (!state_) return kWexWaitFailed;
  return state_->done.Wait(timeout_ms);
}

int CWexThreadW::Wait() { return Wait(kWexInfinite); }

int CWexThreadW::Terminate() {
  // Look before raising the flag: a procedure that sees the flag may end at once.
  bool still_running = state_ && state_->done.Wait(0) != kWexWaitAcquired;
  terminated_.store(true, std::memory_order_release);
  if (!state_) return 0;
  if (still_running) {
    WEX_LOG_WARN("terminate[%u]:no forced stop on this system, the thread is left to end by itself", thread_id());
  }
  return 1;
}

int CWexThreadW::SetPriority(int /*priority*/) { return state_ ? 1 : 0; }

void CWexThreadW::OnRegister(int /*registered*/) {}

bool CWexThreadW::IsTerminated() { return terminated_.load(std::memory_order_acquire); }
