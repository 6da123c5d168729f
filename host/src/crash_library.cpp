/*
 * Loads the crash handler library from the installation folder, but only after a signature file
 * beside it has vouched for its content. OpenValidFile opens the library once, compares the digest
 * in the signature with that of the open file, and hands over the descriptor. LoadCrashHandler
 * loads through that same descriptor, looks up the five functions and sets the report paths.
 */
#include "host/crash_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "host/file_signature.h"
#include "host/kr_log.h"

namespace {

constexpr size_t kMaxSignatureBytes = 64 * 1024;

// The bytes of a plain file of at most `limit` bytes, read without following a link.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  // Without O_NONBLOCK, opening a named pipe could hang before the test for a regular file is
  // reached.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= limit) {
    // One byte more than the reported size: a file of exactly 65536 bytes that grows after fstat
    // fills byte 65537 and fails the limit test below.
    std::string text(static_cast<size_t>(info.st_size) + 1, '\0');
    size_t size = 0;
    ssize_t got = 0;
    while (size < text.size() && (got = ::read(fd, text.data() + size, text.size() - size)) != 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      size += static_cast<size_t>(got);
    }
    // A negative count here is a read error; the partial text is then dropped.
    if (got >= 0 && size <= limit) {
      text.resize(size);
      bytes = std::move(text);
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// Answers an open descriptor, which the caller must close, or -1. `result` may be null; it tells a
// missing file, a missing signature and a bad signature apart.
int OpenValidFile(const std::filesystem::path& path, std::string_view pinned_pem, ValidFileResult* result) {
  ValidFileResult outcome = kValidFileMissing;
  int fd = OpenInstalledFile(path, &outcome);
  if (fd >= 0) {
    const std::optional<std::string> signature =
        ReadSmallFile(path.string() + kCrashHandlerSignatureSuffix, kMaxSignatureBytes);
    const std::optional<std::string> vouched = signature ? OpenFileSignature(*signature, pinned_pem) : std::nullopt;
    // The digest is taken from the descriptor, not the path, so a file swapped in under the same
    // name afterwards is not the one handed over.
    const std::optional<std::string> actual = Sha256OfDescriptor(fd);
    if (!signature) outcome = kValidFileNoSignature;
    else if (!vouched || !actual || *vouched != *actual) outcome = kValidFileBadSignature;
  }
  if (outcome != kValidFile && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (result != nullptr) *result = outcome;
  return fd;
}

CrashHandlerLoad LoadCrashHandler(const std::filesystem::path& install_dir, const std::string& signer_certificate,
                                  const std::string& log_folder, std::string_view report_name) {
  const std::filesystem::path path = install_dir / kCrashHandlerFileName;
  // Unreadable certificates become an empty text, which verifies no signature, so the library is
  // refused and not loaded unchecked.
  const std::string pinned = ReadPinnedCertificates(signer_certificate).value_or("");
  ValidFileResult check = kValidFileMissing;
  const int fd = OpenValidFile(path, pinned, &check);
  if (check == kValidFileMissing) {
    KRLOGA(2, "error[%d]:no file(%s)", static_cast<int>(check), path.c_str());
    return CrashHandlerLoad::kMissing;
  }
  if (fd < 0) {
    KRLOGA(1, "error[%d]:corrupted file(%s)", static_cast<int>(check), path.c_str());
    return CrashHandlerLoad::kRefused;
  }
  // Loaded through the descriptor that was checked, never by a name a search resolves.
  const std::string opened = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_NOW makes an unresolved function fail here and not at a later call; RTLD_LOCAL keeps the
  // library's symbols from serving other libraries. The mapping outlives the descriptor closed
  // next.
  void* library = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (library == nullptr) {
    const char* why = ::dlerror();
    KRLOGA(2, "error[%d]:library loading failed(%s)", errno, why != nullptr ? why : "");
    return CrashHandlerLoad::kLoadFailed;
  }
  KRLOGA(3, "crash handler path=%s", path.c_str());
  using SetHandler = int (*)(int);
  using SetPath = int (*)(const char*);
  auto set_handler = reinterpret_cast<SetHandler>(::dlsym(library, "SetCrashHandler"));
  void* set_email = ::dlsym(library, "SetEmailConf");
  auto set_report = reinterpret_cast<SetPath>(::dlsym(library, "SetReportFilePath"));
  auto set_dump = reinterpret_cast<SetPath>(::dlsym(library, "SetDumpFilePath"));
  auto set_zip = reinterpret_cast<SetPath>(::dlsym(library, "SetZipFilePath"));
  // All five must be found before the first is called, so a handler is never half set up.
  // SetEmailConf is only looked for, not called.
  if (!set_handler || !set_email || !set_report || !set_dump || !set_zip) {
    KRLOGA(2, "error[%d]:no exported function", 127);
    return CrashHandlerLoad::kIncomplete;
  }
  set_handler(0);
  // Joined without a separator, so log_folder must end in "/": "/logs/" and "agent" give
  // "/logs/agent.exc.xml".
  const std::string base = log_folder + std::string(report_name);
  set_report((base + ".exc.xml").c_str());
  set_dump((base + ".exc.dmp").c_str());
  set_zip((base + ".exc.zip").c_str());
  KRLOGA(4, "PeloCrashHander loaded");
  return CrashHandlerLoad::kLoaded;
}
