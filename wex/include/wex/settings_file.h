// The small settings files of a program's working folder are anyone's to replace: they
// are read only when they are regular files, and only up to a size bound, so that a FIFO,
// a device or a huge file cannot hold up start-up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace wex {

inline constexpr size_t kMaxSettingsFileBytes = 64 * 1024;

enum class SettingsFileStatus { kRead, kMissing, kNotRegular, kLink, kTooLarge, kUnreadable };

// Whether a symbolic link is followed to the file it names, or refused (kLink): a file
// that nobody needs to reach through a link is read only as itself.
enum class SettingsFileLinks { kFollow, kRefuse };

struct SettingsFile {
  SettingsFileStatus status = SettingsFileStatus::kMissing;
  std::string text;     // only for kRead
  bool opened = false;  // false: the open itself failed
  int error = 0;        // errno of the open or read that failed; 0 when none did
};

// Opens without blocking (a FIFO with no writer does not wait), refuses anything but a
// regular file (after following links, unless `links` refuses them) and any content past
// `max_bytes`.
SettingsFile ReadSettingsFile(const std::filesystem::path& path, size_t max_bytes = kMaxSettingsFileBytes,
                              SettingsFileLinks links = SettingsFileLinks::kFollow);

// "missing", "not a regular file", ... for a log line or an error.
std::string_view SettingsFileStatusText(SettingsFileStatus status);

}  // namespace wex
