// What the host programs' shells decide from their command line and system commands.
#include <gtest/gtest.h>

#include "host/shell_commands.h"

namespace {

// The order of the search decides, not the order in the text: "/RfPolicy /FirewallSafe" gives
// kFirewallSafe and "/DeleteFirewall /RfPolicy" gives kRfPolicy. A switch is also found in the
// middle of other parameters, as in "x=/DeleteFirewall".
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
  for (const auto& c : cases) EXPECT_EQ(FindMaintenanceSwitch(c.command_line), c.expected) << c.command_line;
}

// For 0xF060 the second value picks the action: -1 closes, -2 warns first, and 0 or 0x00200010
// minimises. The low four bits of the command do not count, so 0xF061 acts as 0xF060 and 0x1F as
// 0x10.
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
  // std::hex stays in force for the rest of the message, so a failing lparam is printed in hex as
  // well.
  for (const auto& c : cases) {
    EXPECT_EQ(DecideSysCommand(c.command, c.lparam), c.expected) << std::hex << c.command << " " << c.lparam;
  }
}

}  // namespace
