/*
 * Both functions only classify their input, a command line or a window system command, and leave
 * acting on the result to the caller.
 */
#include "host/shell_commands.h"

// The search is case-sensitive and matches inside longer words; with several switches present, the
// earliest test wins.
MaintenanceSwitch FindMaintenanceSwitch(std::string_view command_line) {
  if (command_line.find("/FirewallSafe") != std::string_view::npos) return MaintenanceSwitch::kFirewallSafe;
  if (command_line.find("/RfPolicy") != std::string_view::npos) return MaintenanceSwitch::kRfPolicy;
  if (command_line.find("/DeleteFirewall") != std::string_view::npos) return MaintenanceSwitch::kDeleteFirewall;
  return MaintenanceSwitch::kNone;
}

SysCommandAction DecideSysCommand(uint64_t command, int64_t lparam) {
  // Windows uses the low four bits itself, so 0xF012 must compare as 0xF010.
  switch (command & 0xFFF0) {
    case kSysMenuAbout:
      return SysCommandAction::kAbout;
    case kScScreenSave:
    case kScMonitorPower:
      return SysCommandAction::kSwallow;
    case kScClose:
      if (lparam == kCloseQuietly) return SysCommandAction::kClose;
      if (lparam == kCloseWithWarning) return SysCommandAction::kWarnThenClose;
      return SysCommandAction::kMinimise;
    default:
      return SysCommandAction::kDefault;
  }
}

