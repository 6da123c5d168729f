/*
 * Reads the window handles that agents publish in shared memory, to find or close their windows.
 * Each lookup opens the block afresh and asks the platform which process serves a handle, since a
 * slot can outlive its agent. Closing gathers the distinct served windows first, because their
 * number sets how long each send may wait.
 */
#include "launcher/agent_windows.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "host/kr_log.h"
#include "wex/locks.h"

std::vector<platform::WindowHandle> ReadHandleBlock(const char* block) {
  CWexSharedMemW memory(false);
  auto* slots = static_cast<uint32_t*>(memory.Open(block, kHandleBlockSize));
  std::vector<platform::WindowHandle> handles;
  if (slots == nullptr) return handles;
  for (int slot = 0; slot < 2; ++slot) {
    // The agents write their slot from their own process.
    const uint32_t handle = std::atomic_ref<uint32_t>(slots[slot]).load();
    if (handle != 0) handles.push_back(handle);
  }
  return handles;
}

platform::WindowHandle FindProcessWindow(pid_t pid, const char* block) {
  for (platform::WindowHandle window : ReadHandleBlock(block)) {
    // A handle without a serving process gives an empty optional, which equals no pid, so stale
    // slots are passed over.
    if (platform::WindowProcessId(window) == pid) return window;
  }
  return 0;
}

platform::WindowHandle FindServedWindow(const char* block) {
  for (platform::WindowHandle window : ReadHandleBlock(block)) {
    if (platform::WindowProcessId(window)) return window;
  }
  return 0;
}

int CloseRegisteredAgents(std::chrono::milliseconds budget) {
  std::vector<platform::WindowHandle> windows;
  for (const char* block : kAgentHandleBlocks) {
    for (platform::WindowHandle window : ReadHandleBlock(block)) {
      // A handle left by a dead agent, or one another user's process serves, is skipped.
      if (std::find(windows.begin(), windows.end(), window) == windows.end() && platform::WindowProcessId(window)) {
        windows.push_back(window);
      }
    }
  }
  if (windows.empty()) return 0;
  // The empty list has already returned, so the divisor is not zero. With 4000 ms and 5 windows
  // each send gets 800 ms; the 100 ms floor can carry the total past a very small budget.
  const auto share = std::max(std::chrono::milliseconds(100), budget / static_cast<int>(windows.size()));
  platform::WindowMessage close;
  close.message = platform::WM_SYSCOMMAND;
  close.wparam = platform::SC_CLOSE;
  close.lparam = -2;  // the manager asks: the agent warns its user and closes
  for (platform::WindowHandle window : windows) {
    if (!platform::SendWindowMessage(window, close, share)) KRLOGA(2, "error:no answer to close(%08x)", window);
    else KRLOGA(3, "close sent to agent window %08x", window);
  }
  return static_cast<int>(windows.size());
}
