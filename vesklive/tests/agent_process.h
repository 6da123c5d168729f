// Running the vesklive program in a working folder of its own, as the program tests do.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/process.h"
#include "testing/swarm/agent_folder.h"

namespace vesklive_test {

using testsupport::swarm::ReadText;

inline std::filesystem::path AgentProgram() { return testsupport::ExecutableDir() / "vesklive"; }

inline const std::string kParameters = testsupport::swarm::AgentParameters(3, 7488, 9182);

// A working folder with user.json (user "t" and a free agent port) and, when given,
// deployment.json.
struct AgentFolder {
  explicit AgentFolder(const std::string& prefix, const nlohmann::json& deployment = nullptr) : dir(prefix) {
    port = testsupport::FreeLoopbackPort();
    testsupport::swarm::WriteAgentFolder(dir.path(), "t", port, testsupport::FreeLoopbackPort(), deployment);
  }
  std::vector<std::string> Environment() const {
    std::vector<std::string> environment = testsupport::swarm::AgentEnvironment();
    environment.push_back("APPDATA=" + (dir.path() / "appdata").string());
    environment.push_back("XDG_STATE_HOME=" + (dir.path() / "state").string());
    return environment;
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
