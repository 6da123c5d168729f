// Running the vesklive program in a working folder of its own, as the program tests do.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "testing/process.h"

namespace vesklive_test {

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::filesystem::path AgentProgram() { return testsupport::ExecutableDir() / "vesklive"; }

inline const std::string kParameters = "loglevel=3&s_port=7488&r_port=9182&auth_player=0&check_lib=0&qt=0";

// A working folder with user.json (user "t" and a free agent port) and, when given,
// deployment.json.
struct AgentFolder {
  explicit AgentFolder(const std::string& prefix, const nlohmann::json& deployment = nullptr) : dir(prefix) {
    port = testsupport::FreeLoopbackPort();
    nlohmann::json user = {{"user", "t"}, {"agent_port", port}, {"monitoring_port", testsupport::FreeLoopbackPort()}};
    std::ofstream(dir.path() / "user.json") << user.dump();
    if (!deployment.is_null()) std::ofstream(dir.path() / "deployment.json") << deployment.dump();
  }
  std::vector<std::string> Environment() const {
    return {"WEX_UPNP=off", "APPDATA=" + (dir.path() / "appdata").string(),
            "XDG_STATE_HOME=" + (dir.path() / "state").string()};
  }
  std::filesystem::path output() const { return dir.path() / "output.log"; }
  // The agent's own log file (user "t").
  std::string AgentLog() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "log")) {
      if (entry.path().filename().string().rfind("agent-t_", 0) == 0) return ReadText(entry.path());
    }
    return {};
  }
  testsupport::TempDir dir;
  uint16_t port = 0;
};

// Whether `needles` occur in `text` in this order.
inline ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& needle : needles) {
    size_t found = text.find(needle, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "\"" << needle << "\" missing or out of order";
    at = found + needle.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vesklive_test
