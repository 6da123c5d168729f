// The name of the engine's log file, from the user settings file of the working folder.
#pragma once

#include <filesystem>
#include <string>

namespace vesk {

inline constexpr const char* kDefaultLogName = "library";

// The non-empty string "user" of `user_json`; "library" when the file is missing, is not
// a JSON object, or has no such text.
std::string ReadLogName(const std::filesystem::path& user_json);

}  // namespace vesk
