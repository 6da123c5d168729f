// The application shell: the program's maintenance runs and signature check as real
// processes (the switches and system commands themselves are host/tests' tables).
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_process.h"
#include "platform/firewall_record.h"
#include "platform/session.h"
#include "wex/locks.h"

namespace {

using namespace std::chrono_literals;
using vesklive_test::AgentFolder;
using vesklive_test::ReadText;

// Runs the program with `argument` in `folder`; answers its exit status.
std::optional<int> RunAgent(AgentFolder& folder, const std::string& argument) {
  auto agent = testsupport::ChildProcess::Start({vesklive_test::AgentProgram().string(), argument},
                                                folder.Environment(), folder.output(), folder.dir.path());
  if (!agent) return std::nullopt;
  return agent->Wait(60s);
}

TEST(Application, FirewallSwitchesRunAloneAndEnd) {
  AgentFolder folder("app-firewall");
  // The firewall record of the child's state folder.
  ASSERT_EQ(::setenv("XDG_STATE_HOME", (folder.dir.path() / "state").c_str(), 1), 0);
  auto named = [](const std::string& name) {
    size_t count = 0;
    for (const auto& rule : platform::ListFirewallRules()) count += rule.name == name;
    return count;
  };
  ASSERT_TRUE(platform::RecordFirewallRule("vesklive.exe", "/opt/old/vesklive"));
  ASSERT_TRUE(platform::RecordFirewallRule("Other", "/opt/other"));

  EXPECT_EQ(RunAgent(folder, "/FirewallSafe"), 0);
  EXPECT_EQ(named("VESK Live Agent"), 1u);
  // Both switches: only the firewall rule is added.
  EXPECT_EQ(RunAgent(folder, "/RfPolicy /FirewallSafe"), 0);
  EXPECT_EQ(named("VESK Live Agent"), 2u);
  EXPECT_EQ(RunAgent(folder, "/RfPolicy"), 0);
  EXPECT_EQ(RunAgent(folder, "/DeleteFirewall"), 0);
  EXPECT_EQ(named("VESK Live Agent"), 0u);
  EXPECT_EQ(named("vesklive.exe"), 0u);
  EXPECT_EQ(named("Other"), 1u);
  std::string output = ReadText(folder.output());
  EXPECT_NE(output.find("elevation policy: 8007007e"), std::string::npos) << output;
  // No window, no engine: a maintenance run opens nothing.
  EXPECT_EQ(output.find("[VeskLive] window"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(folder.dir.path() / "log")) << output;
}

TEST(Application, UnsignedEngineLibraryIsRefused) {
  AgentFolder folder("app-checklib");
  EXPECT_EQ(RunAgent(folder, "loglevel=0&check_lib=1"), 1);
  std::string output = ReadText(folder.output());
  EXPECT_NE(output.find("[message box][error] : Corrupted or invalid file["), std::string::npos) << output;
  EXPECT_NE(output.find("libvesk.so]"), std::string::npos) << output;
  EXPECT_EQ(output.find("[VeskLive] window"), std::string::npos) << output;
}

// Another program (a second agent, or anything that takes the name) holds the
// single-instance mutex: the agent ends at once, and its output and its log say why.
TEST(Application, HeldInstanceMutexIsNamedBeforeTheEnd) {
  AgentFolder folder("app-mutex");
  const std::string session = "app-mutex-" + std::to_string(::getpid());
  std::vector<std::string> environment = folder.Environment();
  environment.push_back("WEX_SESSION=" + session);
  std::unique_ptr<CWexNamedMutexW> held;
  {
    platform::SessionOverride in_session(session);
    held = std::make_unique<CWexNamedMutexW>("__VESK_LIVE_AGENT__", false);
  }
  ASSERT_TRUE(held->handle());
  auto agent = testsupport::ChildProcess::Start({vesklive_test::AgentProgram().string(), vesklive_test::kParameters},
                                                environment, folder.output(), folder.dir.path());
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->Wait(60s), 0);
  const std::string output = ReadText(folder.output());
  EXPECT_NE(output.find("[VeskLive] not started: another program holds the mutex __VESK_LIVE_AGENT__"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("[VeskLive] window"), std::string::npos) << output;
  EXPECT_NE(folder.AgentLog().find("[VeskLive] not started: another program holds the mutex __VESK_LIVE_AGENT__"),
            std::string::npos);
}

}  // namespace
