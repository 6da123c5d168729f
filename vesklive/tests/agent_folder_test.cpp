// The agent's working folder as anyone who can write to it may leave it: settings files
// that are FIFOs, devices or huge, a huge user name, one port for two servers. Start-up
// refuses with a clear line, and no reader blocks or takes the file whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent_process.h"
#include "app/agent_folder.h"
#include "bridge/vesk_main.h"
#include "server/settings.h"
#include "util/client_id.h"
#include "util/settings_file.h"

namespace {

using namespace std::chrono_literals;
using vesklive_test::AgentFolder;
using vesklive_test::ReadText;

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// before the code under test opens it.
void Write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

// Builds a user.json whose default ports differ, so a clash arises only in the cases that set
// ports. The dump escapes the name: "a\nb" is written as a backslash and an n, the JSON stays
// valid, and the line break appears only once the file is parsed. That case therefore tests the
// rule for names, not the handling of broken JSON.
std::string UserJson(const std::string& user, int agent_port = 19092, int monitoring_port = 19192) {
  return nlohmann::json{{"user", user}, {"agent_port", agent_port}, {"monitoring_port", monitoring_port}}.dump();
}

struct Case {
  const char* what;
  std::function<void(const std::filesystem::path& dir)> make;
  // Otherwise a part of the expected message; the test searches for it, so the text around it may
  // vary.
  const char* problem;        // "" : start-up goes on
  // Empty where no usable name is found. This is independent of `problem`: a name of 65 characters
  // is dropped while start-up goes on, and a port clash stops start-up while the name "t" is still
  // read.
  const char* user_name;      // the user name the engine takes
};

const Case kCases[] = {
    {"ordinary folder", [](const auto& dir) { Write(dir / "user.json", UserJson("t")); }, "", "t"},
    {"no files", [](const auto&) {}, "", ""},
    {"user.json a FIFO", [](const auto& dir) { ASSERT_EQ(::mkfifo((dir / "user.json").c_str(), 0600), 0); },
     "user.json: not a regular file", ""},
    {"user.json /dev/zero",
     [](const auto& dir) { std::filesystem::create_symlink("/dev/zero", dir / "user.json"); },
     "user.json: not a regular file", ""},
    {"user.json a folder", [](const auto& dir) { std::filesystem::create_directory(dir / "user.json"); },
     "user.json: not a regular file", ""},
    {"user.json oversized",
     [](const auto& dir) {
       // The padding alone is as long as the limit and the JSON around it adds 21 bytes, so the
       // file is just over. It is well-formed and starts with a good name, so size is the only
       // ground for refusal and "t" must not be taken from it.
       Write(dir / "user.json", R"({"user":"t","pad":")" + std::string(vesk::kMaxSettingsFileBytes, 'x') + "\"}");
     },
     "user.json: too large", ""},
    {"deployment.json a FIFO",
     [](const auto& dir) {
       Write(dir / "user.json", UserJson("t"));
       // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the
       // test here instead of failing an expectation.
       ASSERT_EQ(::mkfifo((dir / "deployment.json").c_str(), 0600), 0);
     },
     "deployment.json: not a regular file", "t"},
    {"longest name", [](const auto& dir) { Write(dir / "user.json", UserJson(std::string(64, 'n'))); }, "",
     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
    {"name too long", [](const auto& dir) { Write(dir / "user.json", UserJson(std::string(65, 'n'))); }, "", ""},
    {"name with a line break", [](const auto& dir) { Write(dir / "user.json", UserJson("a\nb")); }, "", ""},
    {"port clash", [](const auto& dir) { Write(dir / "user.json", UserJson("t", 19300, 19300)); },
     "user.json: agent_port and monitoring_port are both 19300", "t"},
    {"clash with the default monitor port",
     [](const auto& dir) { Write(dir / "user.json", nlohmann::json{{"user", "t"}, {"agent_port", 9192}}.dump()); },
     "agent_port and monitoring_port are both 9192", "t"},
};

TEST(AgentFolder, RefusedFilesAndNames) {
  for (const Case& c : kCases) {
    testsupport::TempDir dir("agent-folder");
    c.make(dir.path());
    std::optional<std::string> problem = vesk::CheckAgentFolder(dir.path(), /*monitor_runs=*/true);
    if (*c.problem == '\0') {
      EXPECT_FALSE(problem) << c.what << ": " << problem.value_or("");
    } else {
      ASSERT_TRUE(problem) << c.what;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << c.what << ": " << *problem;
    }
    // Every reader of the files answers at once, with the defaults for a refused file.
    EXPECT_EQ(vesk::UserNameOf(dir.path() / "user.json"), c.user_name) << c.what;
    // The id follows from the name: "t" gives "agent-t", and no name gives plain "agent".
    std::string agent_id = *c.user_name ? std::string("agent-") + c.user_name : "agent";
    EXPECT_EQ(vesk::AgentUserId(dir.path() / "user.json"), agent_id) << c.what;
    std::vector<std::string> problems;
    vesk::DeploymentSettings settings = vesk::LoadDeploymentSettings(dir.path() / "deployment.json", &problems);
    EXPECT_TRUE(settings.fennlive_address.empty()) << c.what;
    // A missing deployment.json is no problem, so the other cases, none of which creates one,
    // expect an empty list.
    EXPECT_EQ(problems.size(), std::string(c.what) == "deployment.json a FIFO" ? 1u : 0u) << c.what;
  }
}

TEST(AgentFolder, PortsAreComparedOnlyWhenTheMonitorRuns) {
  testsupport::TempDir dir("agent-folder");
  // One file serves both checks, so the flag alone decides whether the equal ports count.
  Write(dir.path() / "user.json", UserJson("t", 19300, 19300));
  EXPECT_FALSE(vesk::CheckAgentFolder(dir.path(), /*monitor_runs=*/false));
  EXPECT_TRUE(vesk::CheckAgentFolder(dir.path(), /*monitor_runs=*/true));
}

// The program itself: it ends at once with the reason, before any window or engine.
TEST(AgentFolder, TheAgentRefusesToStart) {
  struct ProgramCase {
    const char* what;
    std::function<void(AgentFolder&)> spoil;
    // Stops before the port number, which is picked anew for each folder.
    const char* line;
  } cases[] = {
      {"port clash",
       [](AgentFolder& folder) { Write(folder.dir.path() / "user.json", UserJson("t", folder.port, folder.port)); },
       "error:user.json: agent_port and monitoring_port are both"},
      {"user.json a FIFO",
       [](AgentFolder& folder) {
         // The folder's constructor has already written a user.json, and mkfifo fails on a path
         // that exists.
         std::filesystem::remove(folder.dir.path() / "user.json");
         ASSERT_EQ(::mkfifo((folder.dir.path() / "user.json").c_str(), 0600), 0);
       },
       "error:user.json: not a regular file"},
  };
  for (const ProgramCase& c : cases) {
    AgentFolder folder("agent-folder-run");
    c.spoil(folder);
    auto agent = testsupport::ChildProcess::Start({vesklive_test::AgentProgram().string(), vesklive_test::kParameters},
                                                  folder.Environment(), folder.output(), folder.dir.path());
    ASSERT_TRUE(agent) << c.what;
    EXPECT_EQ(agent->Wait(60s), 1) << c.what;
    std::string output = ReadText(folder.output());
    EXPECT_NE(output.find(c.line), std::string::npos) << c.what << ": " << output;
    // The window line must be absent as well: the exit status and message alone would not show
    // that the refusal came first.
    EXPECT_EQ(output.find("[VeskLive] window"), std::string::npos) << c.what << ": " << output;
  }
}

}  // namespace
