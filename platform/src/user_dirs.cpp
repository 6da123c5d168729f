/*
 * Works out per-user directories from the XDG variables, with fallbacks below the home directory.
 * The config, state and data functions only compute a path, while RuntimeDir and HostLogDir also
 * try to create theirs. RuntimeDir returns an empty path when the folder is not private, so its
 * callers must test for that.
 */
#include "platform/user_dirs.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::filesystem::path HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return home;
  passwd* entry = getpwuid(getuid());
  if (entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/tmp";
}

std::filesystem::path FromEnvironment(const char* variable, const char* fallback_below_home) {
  const char* value = std::getenv(variable);
  // Relative values are ignored, as the base-directory rules say.
  if (value != nullptr && *value == '/') return value;
  return HomeDir() / fallback_below_home;
}

bool IsPrivateOwnedDir(const std::filesystem::path& dir) {
  struct stat info{};
  // lstat does not follow a symlink, so a link under this name fails S_ISDIR even when it leads to
  // a directory of the user's own.
  if (::lstat(dir.c_str(), &info) != 0) return false;
  // 077 covers the group and other bits: 0700 passes, 0750 does not.
  return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::filesystem::path UserConfigDir() { return FromEnvironment("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path UserStateDir() { return FromEnvironment("XDG_STATE_HOME", ".local/state"); }
std::filesystem::path UserDataDir() { return FromEnvironment("XDG_DATA_HOME", ".local/share"); }

bool MakePrivateDirs(const std::filesystem::path& dir) {
  std::filesystem::path built;
  // Makes "/a/b" as "/", "/a", "/a/b"; levels that exist keep their mode. EEXIST is also what a
  // plain file gives, hence the directory check at the end.
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

std::filesystem::path RuntimeDir() {
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') {
    dir = std::filesystem::path(runtime) / "vantor";
  } else {
    dir = "/tmp/vantor-" + std::to_string(getuid());
  }
  ::mkdir(dir.c_str(), 0700);
  // A folder someone else made, or one others can enter, would let them see or take
  // over our locks and sockets.
  if (!IsPrivateOwnedDir(dir)) return {};
  return dir;
}

std::filesystem::path HostLogDir() {
  std::filesystem::path dir = UserStateDir() / "orvelvantor" / "log";
  MakePrivateDirs(dir);
  return dir;
}

}  // namespace platform
