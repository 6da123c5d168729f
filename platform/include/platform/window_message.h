// Window handles and messages between the processes of one user. A "window handle" is
// a non-zero 32-bit value naming a per-user Unix socket that the owning program's
// message loop serves. A post to a handle nobody serves fails at once; a send waits
// for the answer with a time-out. Only processes of the same user are listened to.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

using WindowHandle = uint32_t;

inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_COPYDATA = 0x004A;
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr uint32_t SC_CLOSE = 0xF060;

struct WindowMessage {
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
  std::string data;  // WM_COPYDATA payload
};

// Wire record: u32 message, u32 flags (bit 0: an answer is expected), u64 wparam,
// i64 lparam, u32 data length, data; little-endian.
inline constexpr size_t kWindowMessageHeaderSize = 28;
inline constexpr size_t kWindowMessageDataMax = 1u << 20;
std::vector<uint8_t> EncodeWindowMessage(const WindowMessage& message, bool expects_answer);
// Nothing for a short, oversized or inconsistent record.
std::optional<WindowMessage> DecodeWindowMessage(std::span<const uint8_t> wire, bool* expects_answer);

std::filesystem::path WindowSocketPath(WindowHandle handle);

// Queues the message for the window's loop; false at once when no window has that handle.
bool PostWindowMessage(WindowHandle handle, const WindowMessage& message);
// Delivers the message and waits up to `timeout` for the handler's answer.
std::optional<int64_t> SendWindowMessage(WindowHandle handle, const WindowMessage& message,
                                         std::chrono::milliseconds timeout);

// The process serving the window (this user's only), or nothing when none serves it.
std::optional<pid_t> WindowProcessId(WindowHandle handle);

// The receiving end of one window: owns the socket and removes it when destroyed.
class WindowEndpoint {
 public:
  static std::unique_ptr<WindowEndpoint> Create();
  ~WindowEndpoint();
  WindowEndpoint(const WindowEndpoint&) = delete;
  WindowEndpoint& operator=(const WindowEndpoint&) = delete;

  WindowHandle handle() const { return handle_; }
  int listen_fd() const { return fd_; }

 private:
  WindowEndpoint(WindowHandle handle, int fd, std::filesystem::path path)
      : handle_(handle), fd_(fd), path_(std::move(path)) {}
  WindowHandle handle_;
  int fd_;
  std::filesystem::path path_;
};

}  // namespace platform
