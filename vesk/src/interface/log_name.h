// The name of the engine's log file, from the user settings file of the working folder.
#pragma once

#include <filesystem>
#include <string>

namespace vesk {

inline constexpr const char* kDefaultLogName = "library";

// The user name of `user_json` (UserNameOf); "library" when it has none, including when
// the file is no regular file or is too large.
std::string ReadLogName(const std::filesystem::path& user_json);

}  // namespace vesk
