// The launcher's tests keep their locks, handle blocks, window sockets and logs in a
// scratch folder of their own, for the life of the object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.h"

class LauncherScratch {
 public:
  LauncherScratch() : dir_("kestrune") {
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      const char* before = std::getenv(name);
      saved_.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
      const std::filesystem::path path = dir_.path() / name;
      std::filesystem::create_directories(path);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
      setenv(name, path.c_str(), 1);
    }
  }
  ~LauncherScratch() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
  }
  LauncherScratch(const LauncherScratch&) = delete;
  LauncherScratch& operator=(const LauncherScratch&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};
