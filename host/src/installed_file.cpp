/*
 * Opens and reads files only if the file and its folder pass checks of kind, owner and write
 * permission. OpenInstalledFile opens the file first and then examines the open descriptor, and
 * ReadInstalledFile adds a size limit on top. Both report through an optional result pointer and
 * hand out a descriptor or text only with kValidFile.
 */
#include "host/installed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

// Owned by this user or root, and writable by nobody else.
bool OwnedSafely(const struct stat& info) {
  // Mode 0644 passes, while 0664 fails on the group's write bit.
  return (info.st_uid == ::geteuid() || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

ValidFileResult CheckOpenFile(int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return kValidFileNotPlain;
  struct stat folder {};
  if (::stat(path.parent_path().c_str(), &folder) != 0) return kValidFileNotPlain;
  if (!OwnedSafely(info) || !OwnedSafely(folder)) return kValidFileWritable;
  return kValidFile;
}

}  // namespace

int OpenInstalledFile(const std::filesystem::path& path, ValidFileResult* result) {
  ValidFileResult outcome = kValidFileNotPlain;
  int fd = -1;
  std::error_code error;
  // The folder must be named as it is: no link on the way, no "." or "..".
  if (path.is_absolute() && path.has_filename() &&
      std::filesystem::canonical(path.parent_path(), error) == path.parent_path() && !error) {
    // O_NOFOLLOW refuses a link as the last name, and O_NONBLOCK keeps a FIFO from blocking the
    // open before its kind is checked.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      outcome = errno == ENOENT ? kValidFileMissing : kValidFileNotPlain;
    } else {
      outcome = CheckOpenFile(fd, path);
    }
  } else if (path.is_absolute() && error == std::errc::no_such_file_or_directory) {
    outcome = kValidFileMissing;
  }
  if (outcome != kValidFile && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (result != nullptr) *result = outcome;
  return fd;
}

std::optional<std::string> ReadInstalledFile(const std::filesystem::path& path, size_t limit, ValidFileResult* result) {
  ValidFileResult outcome = kValidFileMissing;
  const int fd = OpenInstalledFile(path, &outcome);
  std::optional<std::string> bytes;
  if (fd >= 0) {
    // The extra byte reveals a file that is too long: with a limit of 10, a file of 11 bytes or
    // more fills all 11 and is refused.
    std::string text(limit + 1, '\0');
    size_t size = 0;
    ssize_t got = 0;
    while (size < text.size() && (got = ::read(fd, text.data() + size, text.size() - size)) != 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      size += static_cast<size_t>(got);
    }
    ::close(fd);
    if (got < 0) {
      outcome = kValidFileNotPlain;
    } else if (size > limit) {
      outcome = kValidFileTooLarge;
    } else {
      text.resize(size);
      bytes = std::move(text);
    }
  }
  if (result != nullptr) *result = outcome;
  return bytes;
}
