/*
 * Reads a settings file whole into memory under a size bound and reports why when it cannot. The
 * checks run on the open descriptor, not the path, so the file checked is the file read. The text
 * is empty unless the status is kRead.
 */
#include "wex/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wex {

SettingsFile ReadSettingsFile(const std::filesystem::path& path, size_t max_bytes, SettingsFileLinks links) {
  SettingsFile file;
  const int no_follow = links == SettingsFileLinks::kRefuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. O_NOFOLLOW concerns only
  // the last part of the path.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow);
  if (fd < 0) {
    file.error = errno;
    if (errno == ENOENT || errno == ENOTDIR) file.status = SettingsFileStatus::kMissing;
    else if (errno == ELOOP && no_follow != 0) file.status = SettingsFileStatus::kLink;
    else file.status = SettingsFileStatus::kUnreadable;
    return file;
  }
  file.opened = true;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    file.error = errno;
    file.status = SettingsFileStatus::kUnreadable;
  } else if (!S_ISREG(info.st_mode)) {
    file.status = SettingsFileStatus::kNotRegular;
  } else if (static_cast<uint64_t>(info.st_size) > max_bytes) {
    file.status = SettingsFileStatus::kTooLarge;
  } else {
    // The size may change while we read: one byte past the bound is enough to know.
    file.text.resize(max_bytes + 1);
    size_t got = 0;
    file.status = SettingsFileStatus::kRead;
    // A read may return less than asked, so go on until end of file or a full buffer. With
    // max_bytes 100 the buffer holds 101: 100 bytes pass, 101 are too large.
    while (got < file.text.size()) {
      ssize_t n = ::read(fd, file.text.data() + got, file.text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        file.error = errno;
        file.status = SettingsFileStatus::kUnreadable;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (file.status == SettingsFileStatus::kRead && got > max_bytes) file.status = SettingsFileStatus::kTooLarge;
    // Drops the unused tail, or everything after a failure, so no partial text gets out.
    file.text.resize(file.status == SettingsFileStatus::kRead ? got : 0);
  }
  ::close(fd);
  return file;
}

std::string_view SettingsFileStatusText(SettingsFileStatus status) {
  switch (status) {
    case SettingsFileStatus::kRead:
      return "read";
    case SettingsFileStatus::kMissing:
      return "missing";
    case SettingsFileStatus::kNotRegular:
      return "not a regular file";
    case SettingsFileStatus::kLink:
      return "a symbolic link";
    case SettingsFileStatus::kTooLarge:
      return "too large";
    case SettingsFileStatus::kUnreadable:
      return "cannot be read";
  }
  return "cannot be read";
}

}  // namespace wex
