// The private runtime folder holds this user's lock files and window sockets. Their
// owners remove them on an orderly exit; an owner that was killed leaves them, and the
// next lock or window made in the folder removes every one whose holder is gone: a lock
// file that nobody holds locked, a socket that nobody listens on.
//
// A removal must never meet a file between its creation and the moment it is held (a
// lock file opened but not yet locked, a socket bound but not yet listening), so makers
// and probes hold the folder lock shared and removers hold it exclusive. The lock lives
// in one file of the folder that is never removed, and dies with its holder. Nobody
// waits for it long: a holder that was stopped (SIGSTOP) must not stall everyone, so a
// remover that cannot have it soon leaves the file for a later sweep, and a maker goes
// on without it.
#pragma once

#include <filesystem>

namespace platform {

class RuntimeFolderLock {
 public:
  enum class Mode { kShared, kExclusive };
  // Waits for the lock a short while (every holder keeps it for a few system calls
  // only); holds nothing when that passed or the folder's lock file cannot be opened.
  RuntimeFolderLock(const std::filesystem::path& dir, Mode mode);
  ~RuntimeFolderLock();
  RuntimeFolderLock(const RuntimeFolderLock&) = delete;
  RuntimeFolderLock& operator=(const RuntimeFolderLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Removes the window socket at `path` when a connection to it is refused: nobody listens
// there any more. A full backlog, or an owner that is stopped, still counts as a listener.
void RemoveIfNobodyListens(const std::filesystem::path& path);

// Removes the lock files and window sockets of this user (any session) in `dir` whose
// holders are gone. Takes the folder lock exclusive.
void RemoveStaleRuntimeFiles(const std::filesystem::path& dir);

}  // namespace platform
