// The launcher's tests keep their locks, handle blocks, window sockets and logs in a
// scratch folder of their own, for the life of the object; and what they read of the
// files and processes they leave.
#pragma once

#include <unistd.h>

#include <atomic>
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
      const std::filesystem::path path = dir_.path() / name;
      std::filesystem::create_directories(path);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
      Set(name, path.string());
    }
    // Shared memory is named by the session, not by a folder: a session of its own keeps
    // the handle blocks of runs side by side apart.
    static std::atomic<int> counter{0};
    session_ = "kestrune-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    Set("WEX_SESSION", session_);
  }
  ~LauncherScratch() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
    // The session's shared memory outlives its programs; it goes with the scratch.
    const std::string prefix = "wex." + std::to_string(::getuid()) + "." + session_ + ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), error);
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
  void Set(const char* name, const std::string& value) {
    const char* before = std::getenv(name);
    saved_.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }

  testsupport::TempDir dir_;
  std::string session_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};
