// The engine's settings files (user.json, deployment.json), read through the utility
// library's bounded reader.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "wex/settings_file.h"

namespace vesk {

using wex::kMaxSettingsFileBytes;
using wex::ReadSettingsFile;
using wex::SettingsFile;
using wex::SettingsFileStatus;
using wex::SettingsFileStatusText;

// The JSON object of a settings file; an empty object when the file was not read or does
// not hold an object, so that every key takes its default.
nlohmann::json ReadSettingsObject(const std::filesystem::path& path);

}  // namespace vesk
