#include "launcher/agent_windows.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "host/kr_log.h"
#include "wex/locks.h"

std::optional<pid_t> WindowOwner(platform::WindowHandle window) {
  if (window == 0) return std::nullopt;
  const std::string path = platform::WindowSocketPath(window).native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> owner;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The listener's credentials, as the kernel took them when it began to listen.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::getuid() &&
      credentials.pid > 0) {
    owner = credentials.pid;
  }
  ::close(fd);
  return owner;
}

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
    if (WindowOwner(window) == pid) return window;
  }
  return 0;
}

platform::WindowHandle FindServedWindow(const char* block) {
  for (platform::WindowHandle window : ReadHandleBlock(block)) {
    if (WindowOwner(window)) return window;
  }
  return 0;
}

int CloseRegisteredAgents(std::chrono::milliseconds budget) {
  std::vector<platform::WindowHandle> windows;
  for (const char* block : kAgentHandleBlocks) {
    for (platform::WindowHandle window : ReadHandleBlock(block)) {
      // A handle left by a dead agent, or one another user's process serves, is skipped.
      if (std::find(windows.begin(), windows.end(), window) == windows.end() && WindowOwner(window)) {
        windows.push_back(window);
      }
    }
  }
  if (windows.empty()) return 0;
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
