// The launcher's tests keep their locks, handle blocks, window sockets and logs in a
// scratch folder of their own.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "testing/process.h"

class LauncherScratch {
 public:
  LauncherScratch() : dir_("kestrune") {
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      const std::filesystem::path path = dir_.path() / name;
      std::filesystem::create_directories(path);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
      setenv(name, path.c_str(), 1);
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};
