/*
 * Carries window messages between processes over Unix sockets, with one socket file per window in
 * the user's runtime directory. A sender derives the path from the handle, connects, sends one
 * encoded record and, in SendWindowMessage, waits on the same connection for an 8-byte answer.
 * WindowEndpoint::Create makes the listening side under a random handle. SOCK_SEQPACKET keeps
 * record boundaries, so neither side has to reassemble pieces. Both sides must arrive at the same
 * runtime directory and session key, or the sender looks for the wrong file.
 */
#include "platform/window_message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/session.h"
#include "platform/user_dirs.h"
#include "runtime_files.h"

namespace platform {

namespace {

// Low byte first whatever the host's byte order: 0x1234 in 4 bytes gives 34 12 00 00.
void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Starts at the highest byte, so each shift makes room for the next lower one. The caller must
// have checked that at + bytes lies within the span.
uint64_t GetLe(std::span<const uint8_t> in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[at + static_cast<size_t>(i)];
  return value;
}

bool FillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size());
  return true;
}

// A connected socket to the window, or -1: at once when nobody serves it, at `deadline`
// when its loop is too busy to take connections (its backlog stays full).
int ConnectTo(WindowHandle handle, std::chrono::steady_clock::time_point deadline) {
  if (handle == 0) return -1;
  sockaddr_un address;
  if (!FillAddress(WindowSocketPath(handle), address)) return -1;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A non-blocking connect on a Unix socket succeeds or fails at once. EAGAIN means a full
    // backlog and is the one error worth another try.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    ::close(fd);
    if (error != EAGAIN || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// How long a post waits for a busy window to take its connection.
constexpr std::chrono::milliseconds kPostPatience{1000};

bool SendRecord(int fd, const WindowMessage& message, bool expects_answer) {
  std::vector<uint8_t> wire = EncodeWindowMessage(message, expects_answer);
  if (wire.empty()) return false;
  // With MSG_NOSIGNAL a peer that has gone gives EPIPE; a plain send would raise SIGPIPE, which by
  // default ends the process.
  ssize_t n = ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(wire.size());
}

}  // namespace

// Layout: message at offset 0, flags at 4, wparam at 8, lparam at 16, data length at 24, then the
// data. DecodeWindowMessage reads the same offsets, so the two must change together. Data over the
// limit gives an empty vector, which SendRecord takes as a failure.
std::vector<uint8_t> EncodeWindowMessage(const WindowMessage& message, bool expects_answer) {
  if (message.data.size() > kWindowMessageDataMax) return {};
  std::vector<uint8_t> out;
  out.reserve(kWindowMessageHeaderSize + message.data.size());
  PutLe(out, message.message, 4);
  PutLe(out, expects_answer ? 1 : 0, 4);
  PutLe(out, message.wparam, 8);
  PutLe(out, static_cast<uint64_t>(message.lparam), 8);
  PutLe(out, message.data.size(), 4);
  out.insert(out.end(), message.data.begin(), message.data.end());
  return out;
}

std::optional<WindowMessage> DecodeWindowMessage(std::span<const uint8_t> wire, bool* expects_answer) {
  if (wire.size() < kWindowMessageHeaderSize) return std::nullopt;
  uint32_t flags = static_cast<uint32_t>(GetLe(wire, 4, 4));
  uint64_t length = GetLe(wire, 24, 4);
  // Unknown flag bits are refused, and the record must be exactly as long as its header says, so
  // neither a truncated nor a padded one passes.
  if ((flags & ~1u) != 0 || length > kWindowMessageDataMax || wire.size() != kWindowMessageHeaderSize + length)
    return std::nullopt;
  WindowMessage message;
  message.message = static_cast<uint32_t>(GetLe(wire, 0, 4));
  message.wparam = GetLe(wire, 8, 8);
  message.lparam = static_cast<int64_t>(GetLe(wire, 16, 8));
  message.data.assign(reinterpret_cast<const char*>(wire.data()) + kWindowMessageHeaderSize, length);
  if (expects_answer != nullptr) *expects_answer = (flags & 1u) != 0;
  return message;
}

std::filesystem::path WindowSocketPath(WindowHandle handle) {
  std::filesystem::path dir = RuntimeDir();
  if (dir.empty()) return {};
  char hex[9];
  // Eight digits and the NUL fill the buffer: handle 0x1a2b gives "00001a2b".
  // RemoveStaleRuntimeFiles finds these files by their prefix and the ".sock" ending, so both must
  // stay in step with it.
  std::snprintf(hex, sizeof hex, "%08x", handle);
  return dir / (ScopedObjectName("hwnd") + "." + hex + ".sock");
}

// True means that the record was handed to the socket, not that the window has processed it.
bool PostWindowMessage(WindowHandle handle, const WindowMessage& message) {
  int fd = ConnectTo(handle, std::chrono::steady_clock::now() + kPostPatience);
  if (fd < 0) return false;
  bool sent = SendRecord(fd, message, false);
  ::close(fd);
  return sent;
}

std::optional<int64_t> SendWindowMessage(WindowHandle handle, const WindowMessage& message,
                                         std::chrono::milliseconds timeout) {
  // One deadline covers connecting and waiting, so time lost to a full backlog shortens the wait
  // for the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = ConnectTo(handle, deadline);
  if (fd < 0) return std::nullopt;
  std::optional<int64_t> answer;
  if (SendRecord(fd, message, true)) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped because poll takes a negative timeout as "wait forever".
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    uint8_t reply[8];
    // A peer that closes without answering also wakes the poll, but recv then gives 0 bytes and
    // the result stays nullopt, distinct from an answer of 0.
    if (ready == 1 && ::recv(fd, reply, sizeof reply, 0) == static_cast<ssize_t>(sizeof reply)) {
      answer = static_cast<int64_t>(GetLe(reply, 0, 8));
    }
  }
  ::close(fd);
  return answer;
}

std::optional<pid_t> WindowProcessId(WindowHandle handle) {
  int fd = ConnectTo(handle, std::chrono::steady_clock::now() + kPostPatience);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> owner;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The listener's credentials, as the kernel took them when it began to listen.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::getuid() &&
      credentials.pid > 0) {
    owner = credentials.pid;
  }
  ::close(fd);
  return owner;
}

std::unique_ptr<WindowEndpoint> WindowEndpoint::Create() {
  const std::filesystem::path dir = RuntimeDir();
  if (dir.empty()) return nullptr;
  // A start: the sockets (and locks) of killed owners go first. A socket is made under
  // the folder lock, so no sweep can take it for dead between its bind and its listen.
  RemoveStaleRuntimeFiles(dir);
  // Taken only after the sweep has released its exclusive lock: flock treats two opens of one file
  // as separate holders, so a shared lock held here earlier would block our own sweep.
  RuntimeFolderLock folder(dir, RuntimeFolderLock::Mode::kShared);
  for (int attempt = 0; attempt < 16; ++attempt) {
    WindowHandle handle = 0;
    // A failed read or a zero uses up one of the 16 attempts; 0 is not usable because ConnectTo
    // refuses it.
    if (getrandom(&handle, sizeof handle, 0) != static_cast<ssize_t>(sizeof handle) || handle == 0) continue;
    std::filesystem::path path = WindowSocketPath(handle);
    sockaddr_un address;
    if (!FillAddress(path, address)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    // A socket file left by a crashed owner is taken over only when nobody answers on it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      if (errno == EADDRINUSE) RemoveIfNobodyListens(path);
      continue;
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd, 64) != 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return nullptr;
    }
    return std::unique_ptr<WindowEndpoint>(new WindowEndpoint(handle, fd, path));
  }
  return nullptr;
}

// The name goes first, so a new sender finds no file instead of a socket that refuses it.
WindowEndpoint::~WindowEndpoint() {
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace platform
