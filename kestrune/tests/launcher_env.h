// The launcher's tests keep their locks, handle blocks, window sockets and logs in a
// scratch folder of their own, for the life of the object; and what they read of the
// files and processes they leave.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.h"

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gone, or a zombie waiting for a parent that is not the test.
inline bool ProcessGone(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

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
  // The log files of the programs run in the scratch whose names start with `prefix`
  // ("kestrune_", "pelohls_"), one after the other.
  std::string Logs(const std::string& prefix) const {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path() / "XDG_STATE_HOME" / "orvelvantor" / "log", error)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) text += ReadAll(entry.path());
    }
    return text;
  }

 private:
  testsupport::TempDir dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};
