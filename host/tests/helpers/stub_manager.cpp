// Drives the stub host as the manager does: launch with a parameter string, read its
// window handle from slot 1 of the handle block, keep it alive, hand it a text, close
// it. Usage: stub_manager <stub_host path> <parameter string> run|crash
// Prints one line per check and exits with the number of failed checks.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/process_launch.h"
#include "platform/window_message.h"
#include "wex/locks.h"

namespace {

using namespace std::chrono_literals;
using platform::WindowMessage;

constexpr uint32_t kKeepAliveMessage = 0xA3DE;
int g_failures = 0;
constexpr char kHandleBlock[] = "__PQVL_AGENT__SHMEM__VESK__HWND__";
constexpr uint32_t kHandleBlockSize = 8;  // two 32-bit window handles

// The host's window handle: slot 1 of the handle block (bytes 4 to 7).
std::atomic_ref<uint32_t> HandleSlot(void* block) { return std::atomic_ref<uint32_t>(static_cast<uint32_t*>(block)[1]); }

void Check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok" : "FAILED", what);
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

template <typename Condition>
bool Poll(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Launches a host and waits for a handle in slot 1 that differs from `previous`.
std::unique_ptr<platform::LaunchedProcess> Launch(const std::string& host, const std::string& params,
                                                  void* block, uint32_t previous, uint32_t& handle) {
  auto child = platform::LaunchedProcess::Spawn(host, {params});
  if (!child) return nullptr;
  bool ready = Poll(
      [&] {
        handle = HandleSlot(block).load();
        return handle != 0 && handle != previous &&
               platform::SendWindowMessage(handle, {platform::WM_NULL, 0, 0, {}}, 2s).has_value();
      },
      20s);
  if (!ready) handle = 0;
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: stub_manager <stub_host> <parameters> run|crash\n");
    return 100;
  }
  std::string host = argv[1];
  std::string params = argv[2];
  std::string mode = argv[3];
  // Held for the whole run, so the block outlives every host started here.
  CWexSharedMemW shared;
  void* block = shared.Create(kHandleBlock, kHandleBlockSize);
  Check(block != nullptr, "handle block opened");
  if (block == nullptr) return g_failures;
  HandleSlot(block).store(0);

  uint32_t handle = 0;
  auto first = Launch(host, params, block, 0, handle);
  Check(first && handle != 0, "host started and its handle is in slot 1");
  if (handle == 0) return g_failures;
  std::printf("handle %08x\n", handle);

  // A second instance in the same session ends at once and leaves the first alone.
  auto second = platform::LaunchedProcess::Spawn(host, {params});
  auto second_status = second ? second->Wait(10s) : std::nullopt;
  Check(second_status && *second_status == 0, "second instance exited at once with 0");
  Check(HandleSlot(block).load() == handle, "slot 1 still names the first host");

  if (mode == "run") {
    for (int i = 0; i < 3; ++i) {
      auto answer = platform::SendWindowMessage(handle, {kKeepAliveMessage, 0, 0, {}}, 5s);
      Check(answer && *answer == 1, "keep-alive answered 1");
    }
    Check(platform::PostWindowMessage(handle, {kKeepAliveMessage, 0, 0, {}}), "keep-alive posted");
    std::string text = "uniqid=abc&profile=2";
    auto copied = platform::SendWindowMessage(handle, {platform::WM_COPYDATA, 0, 0, text + '\0'}, 5s);
    Check(copied && *copied == 1, "copy-data delivered");
    Check(platform::PostWindowMessage(handle, {platform::WM_SYSCOMMAND, platform::SC_CLOSE, -1, {}}), "close posted");
    auto status = first->Wait(20s);
    Check(status && *status == 0, "host closed with 0");
    Check(HandleSlot(block).load() == 0, "host cleared slot 1");
  } else {
    Check(first->Terminate(), "host killed");
    auto status = first->Wait(20s);
    Check(status && *status == 128 + 9, "host ended by SIGKILL");
    Check(!platform::IsNamedLockHeld("__STUB_HOST_AGENT__"), "lock is free after the kill");
    auto before = std::chrono::steady_clock::now();
    bool posted = platform::PostWindowMessage(handle, {kKeepAliveMessage, 0, 0, {}});
    auto took = std::chrono::steady_clock::now() - before;
    Check(!posted, "post to the stale handle failed");
    Check(took < 1s, "and failed at once");
    Check(!platform::SendWindowMessage(handle, {kKeepAliveMessage, 0, 0, {}}, 5s), "send to the stale handle failed");

    uint32_t fresh = 0;
    auto again = Launch(host, params, block, handle, fresh);
    Check(again && fresh != 0 && fresh != handle, "a new host started with a new handle");
    if (fresh != 0) {
      Check(platform::PostWindowMessage(fresh, {platform::WM_SYSCOMMAND, platform::SC_CLOSE, -1, {}}), "close posted");
      auto closed = again->Wait(20s);
      Check(closed && *closed == 0, "new host closed with 0");
    }
  }
  return g_failures;
}
