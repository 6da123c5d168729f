/*
 * Streams the updater into a fresh file and checks that file against its detached signature.
 * DownloadUpdater hands Stream two callbacks: the first judges the reply's head and creates the
 * file, the second appends the chunks. The path is returned only if exactly the announced number
 * of bytes arrived; otherwise the file is unlinked again. VerifyUpdater takes that path, fetches
 * the signature and compares release and digest. The job carries the folder, the stop flag and,
 * under its mutex, the pointer to the running download.
 */
#include "update/updater_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "host/kr_log.h"
#include "net/bounded_get.h"
#include "platform/user_dirs.h"
#include "update/update_job.h"
#include "update/update_signature.h"

namespace {

constexpr size_t kMaxUpdaterSignatureBytes = 64 * 1024;
constexpr uint64_t kMaxUpdaterBytes = 64ull * 1024 * 1024;
constexpr uint64_t kUpdaterDownloadLimitMs = 30000;

// write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
// interrupted by a signal is repeated. On false, errno is still the one of the failed write, which
// the caller logs.
bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t wrote = ::write(fd, data, length);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

bool PreparePrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty() || !platform::MakePrivateDirs(folder)) return false;
  struct stat info {};
  // lstat does not follow a link, so a symbolic link put in the folder's place fails the S_ISDIR
  // test.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  // 077 masks the group and other bits: 0755 leaves 055 and needs the chmod, 0700 leaves 0 and is
  // taken as it is.
  return (info.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

int CreateUpdaterFile(const std::filesystem::path& folder, std::string& path) {
  std::string name = (folder / "Halvupdate-XXXXXX").string();
  // The X's are replaced inside `name` itself, which holds the real path afterwards.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  // mkostemp creates the file as 0600; the owner's execute bit is needed to run it later.
  if (::fchmod(fd, 0700) != 0) {
    // close and unlink may change errno, and the caller logs the cause of the fchmod failure.
    const int error = errno;
    ::close(fd);
    ::unlink(name.c_str());
    errno = error;
    return -1;
  }
  // Set only on success, so a path that is not empty means there is a file to remove.
  path = name;
  return fd;
}

std::string DownloadUpdater(UpdateJob& job, const std::string& address) {
  BoundedGet get(job.server);
  {
    // `get` lives on this stack frame, so the pointer must be cleared under the same mutex before
    // the function returns.
    std::lock_guard guard(job.mutex);
    job.download = &get;
  }
  std::string path;
  int fd = -1;
  uint64_t length = 0, received = 0;
  bool failed = false, stopped = false;
  int code = 0;
  const bool answered = get.Stream(
      job.updater_path, {kMaxUpdaterBytes, kUpdaterDownloadLimitMs},
      [&](int status, uint64_t content_length) {
        length = content_length;
        if (length == 0) {
          KRLOGA(1, "error:zero length");
        } else if (status != 200) {
          KRLOGA(1, "error:invalid status code(%d)", status);
        } else if (length > kMaxUpdaterBytes) {
          KRLOGA(1, "error:too large(%llu)", static_cast<unsigned long long>(length));
        } else if ((fd = CreateUpdaterFile(job.folder, path)) < 0) {
          KRLOGA(1, "error[%d]:create file", errno);
        } else {
          return true;
        }
        // `failed` also says that the cause is logged already, which keeps the checks after the
        // transfer from logging a second one.
        failed = true;
        return false;
      },
      [&](const char* data, size_t size) {
        if (job.stop.load()) {
          KRLOGA(3, "stop:i got it");
          stopped = true;
          return false;
        }
        // Tested before writing: with 900 of 1000 bytes received, a chunk of 200 would make 1100
        // and is refused.
        if (received + size > length) {
          KRLOGA(1, "error:read file(%s)", path.c_str());
          failed = true;
          return false;
        }
        if (!WriteAll(fd, data, size)) {
          KRLOGA(1, "error[%d]:write file(%s,%zu)", errno, path.c_str(), size);
          failed = true;
          return false;
        }
        received += size;
        return true;
      },
      code);
  {
    std::lock_guard guard(job.mutex);
    job.download = nullptr;
  }
  // Closed before the path is handed on, because a file open for writing cannot be executed.
  if (fd >= 0) ::close(fd);
  // Past the time limit the body is refused as a read that failed.
  if (code == kGetRefused && !failed && !stopped) {
    KRLOGA(1, "error:read file(%s)", path.c_str());
    failed = true;
  }
  // The count also catches a body that ended short, such as 900 bytes of 1000.
  const bool whole = answered && !failed && !stopped && received == length;
  if (!whole) {
    if (!failed && !stopped) {
      if (job.stop.load()) KRLOGA(3, "stop:i got it");
      else KRLOGA(1, "error[%d]:open url(%s)", code < 0 ? kGetTransportError - code : 0, address.c_str());
    }
    if (!path.empty()) ::unlink(path.c_str());
    return {};
  }
  return path;
}

int32_t VerifyUpdater(const UpdateJob& job, const std::string& path, std::string& digest) {
  std::string signature;
  int code = 0;
  if (!BoundedGet(job.server).Fetch(job.updater_path + kUpdaterSignatureSuffix,
                                    {kMaxUpdaterSignatureBytes, kSmallFetchLimitMs}, signature, code)) {
    return 1;  // no signature
  }
  const std::optional<std::string> pinned = ReadPinnedCertificates(job.signer_certificate);
  if (!pinned) return 2;
  const std::optional<UpdaterVouch> vouch = OpenUpdaterSignature(signature, *pinned);
  if (!vouch) return 3;
  // An updater of another release (an older one replayed on the way) is not this one.
  if (vouch->release != job.release) return 5;
  const std::optional<std::string> actual = Sha256OfFile(path);
  if (!actual || *actual != vouch->digest) return 4;
  // Written only after every check has passed; on any other result the caller's string is
  // untouched.
  digest = vouch->digest;
  return 0;
}
