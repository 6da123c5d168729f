// The small settings files of the working folder (user.json, deployment.json) are
// anyone's to replace: they are read only when they are regular files, and only up to
// a size bound, so that a FIFO, a device or a huge file cannot hold up start-up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk {

inline constexpr size_t kMaxSettingsFileBytes = 64 * 1024;

enum class SettingsFileStatus { kRead, kMissing, kNotRegular, kTooLarge, kUnreadable };

struct SettingsFile {
  SettingsFileStatus status = SettingsFileStatus::kMissing;
  std::string text;  // only for kRead
};

// Opens without blocking (a FIFO with no writer does not wait), refuses anything but a
// regular file (after following links) and any content past `max_bytes`.
SettingsFile ReadSettingsFile(const std::filesystem::path& path, size_t max_bytes = kMaxSettingsFileBytes);

// The JSON object of a settings file read as above; an empty object when the file was not
// read or does not hold an object, so that every key takes its default.
nlohmann::json ReadSettingsObject(const std::filesystem::path& path);

// "missing", "not a regular file", ... for a log line or an error.
std::string_view SettingsFileStatusText(SettingsFileStatus status);

}  // namespace vesk
