// The application shell: its maintenance switches and system commands from tables, and
// the program's maintenance runs and signature check as real processes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent_process.h"
#include "app/shell_commands.h"
#include "platform/firewall_record.h"

namespace {

using namespace std::chrono_literals;
using vesk::MaintenanceSwitch;
using vesk::SysCommandAction;
using vesklive_test::AgentFolder;
using vesklive_test::ReadText;

TEST(ShellCommands, MaintenanceSwitchFirstFoundWins) {
  struct Case {
    const char* command_line;
    MaintenanceSwitch expected;
  } cases[] = {
      {"", MaintenanceSwitch::kNone},
      {"loglevel=3&check_lib=0", MaintenanceSwitch::kNone},
      {"/FirewallSafe", MaintenanceSwitch::kFirewallSafe},
      {"/RfPolicy", MaintenanceSwitch::kRfPolicy},
      {"/DeleteFirewall", MaintenanceSwitch::kDeleteFirewall},
      {"/RfPolicy /FirewallSafe", MaintenanceSwitch::kFirewallSafe},
      {"/DeleteFirewall /RfPolicy", MaintenanceSwitch::kRfPolicy},
      {"loglevel=1&x=/DeleteFirewall", MaintenanceSwitch::kDeleteFirewall},
      {"/firewallsafe", MaintenanceSwitch::kNone},  // the texts are matched exactly
  };
  for (const auto& c : cases) EXPECT_EQ(vesk::FindMaintenanceSwitch(c.command_line), c.expected) << c.command_line;
}

TEST(ShellCommands, SystemCommands) {
  struct Case {
    uint64_t command;
    int64_t lparam;
    SysCommandAction expected;
  } cases[] = {
      {0xF060, -1, SysCommandAction::kClose},
      {0xF060, -2, SysCommandAction::kWarnThenClose},
      {0xF060, 0, SysCommandAction::kMinimise},
      {0xF060, 0x00200010, SysCommandAction::kMinimise},
      {0xF061, -1, SysCommandAction::kClose},  // the low four bits are the system's
      {0xF140, 0, SysCommandAction::kSwallow},
      {0xF170, 2, SysCommandAction::kSwallow},
      {0x10, 0, SysCommandAction::kAbout},
      {0x1F, 0, SysCommandAction::kAbout},
      {0xF020, -1, SysCommandAction::kDefault},  // minimise
      {0xF120, 0, SysCommandAction::kDefault},   // restore
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk::DecideSysCommand(c.command, c.lparam), c.expected) << std::hex << c.command << " " << c.lparam;
  }
}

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

}  // namespace
