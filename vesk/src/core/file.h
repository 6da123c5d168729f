// vesk::File: file-system operations that the engine logs about when they fail.
#pragma once

#include <filesystem>

namespace vesk {

class File {
 public:
  // Removes a file or a folder with everything in it. False when the path does not exist
  // or the removal failed (logged at ERROR with type "cache"). Serialised process-wide.
  static bool Delete(const std::filesystem::path& path);
};

}  // namespace vesk
