/*
 * Parses a settings file without exceptions, so that an unread file, broken JSON and a top-level
 * array all end as the same empty object.
 */
#include "util/settings_file.h"

namespace vesk {

nlohmann::json ReadSettingsObject(const std::filesystem::path& path) {
  SettingsFile file = ReadSettingsFile(path);
  if (file.status != SettingsFileStatus::kRead) return nlohmann::json::object();
  // A parse error yields a discarded value, for which is_object() is false.
  nlohmann::json document = nlohmann::json::parse(file.text, nullptr, /*allow_exceptions=*/false);
  return document.is_object() ? document : nlohmann::json::object();
}

}  // namespace vesk
