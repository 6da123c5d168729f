/*
 * Sweeps the runtime folder, using flock and a trial connect to tell files still in use from
 * abandoned ones. RemoveStaleRuntimeFiles takes the folder lock, collects the candidate names and
 * passes each to the probe for its kind; both probes check file type and owner before they unlink.
 * RuntimeFolderLock is an flock on a guard file, so closing the descriptor is all it takes to
 * release it.
 */
#include "runtime_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// Outside the "wex.<uid>." names of the files it guards, so no sweep ever takes it.
constexpr const char* kFolderLockName = "folder.guard";
constexpr std::chrono::milliseconds kFolderLockWait{2000};

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A lock file is stale when an exclusive lock on it can be had now; it is removed
// while that lock is held.
void RemoveIfUnlocked(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symlink under this name, and O_NONBLOCK keeps a FIFO from hanging the
  // open. The fstat then checks the file that was really opened, whatever the name points to by
  // now.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

}  // namespace

void RemoveIfNobodyListens(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return;
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // One byte must remain for the NUL; a path cut short would probe some other socket.
  if (text.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, text.c_str(), text.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED)
    ::unlink(path.c_str());
  ::close(fd);
}

RuntimeFolderLock::RuntimeFolderLock(const std::filesystem::path& dir, Mode mode) {
  if (dir.empty()) return;
  fd_ = ::open((dir / kFolderLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // flock has no timeout of its own, so LOCK_NB and the retry loop below supply one.
  const int operation = (mode == Mode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + kFolderLockWait;
  auto pause = std::chrono::microseconds(100);
  while (::flock(fd_, operation) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    std::this_thread::sleep_for(pause);
    // The pauses grow from 100 to 200, 400 and so on up to 10000 microseconds: a short hold is
    // noticed quickly, a long one costs few wake-ups.
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

RuntimeFolderLock::~RuntimeFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

void RemoveStaleRuntimeFiles(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  RuntimeFolderLock lock(dir, RuntimeFolderLock::Mode::kExclusive);
  if (!lock.held()) return;
  // The closing dot matters: without it the prefix for uid 100 would also match files of uid 1000.
  const std::string prefix = "wex." + std::to_string(::getuid()) + ".";
  // Names are gathered first and probed after closedir, so the folder does not change under
  // readdir through our own removals.
  std::vector<std::string> locks, sockets;
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return;
  while (dirent* entry = ::readdir(folder)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    if (EndsWith(name, ".lock")) locks.emplace_back(name);
    else if (EndsWith(name, ".sock")) sockets.emplace_back(name);
  }
  ::closedir(folder);
  for (const std::string& name : locks) RemoveIfUnlocked(dir / name);
  for (const std::string& name : sockets) RemoveIfNobodyListens(dir / name);
}

}  // namespace platform
