// What the application shell decides from its command line and from the system commands
// it receives. Pure functions, tested from tables; the dialog acts on their answers.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk {

// Window messages and commands of the shell.
inline constexpr uint32_t kKeepAliveMessage = 0xA3DE;     // from the manager: restart the idle countdown
inline constexpr uint32_t kTrayNotifyMessage = 0x800A;    // tray icon callback
inline constexpr uint32_t kWmCommand = 0x0111;
inline constexpr uint32_t kWmPowerBroadcast = 0x0218;
inline constexpr uint64_t kPbtApmResumeAutomatic = 18;
inline constexpr uint32_t kAboutCommand = 32773;          // tray menu "정보"
inline constexpr uint32_t kExitCommand = 32774;           // tray menu "종료"
inline constexpr uint32_t kSysMenuAbout = 0x10;
inline constexpr uint32_t kScScreenSave = 0xF140;
inline constexpr uint32_t kScMonitorPower = 0xF170;
inline constexpr uint32_t kScClose = 0xF060;
inline constexpr int64_t kCloseQuietly = -1;             // SC_CLOSE from the manager or the idle timer
inline constexpr int64_t kCloseWithWarning = -2;         // SC_CLOSE from the manager, warn first

// Timers: keep the machine awake every 10 s; end when idle every 30 s.
inline constexpr uint32_t kKeepAwakeTimer = 1024;
inline constexpr uint32_t kKeepAwakeMs = 10000;
inline constexpr uint32_t kIdleTimer = 256;
inline constexpr uint32_t kIdleMs = 30000;
inline constexpr uint32_t kAgentsMutexWaitMs = 10000;

// Maintenance switches: the first found anywhere in the command line (searched in this
// order) decides, and the program ends after doing it.
enum class MaintenanceSwitch { kNone, kFirewallSafe, kRfPolicy, kDeleteFirewall };
MaintenanceSwitch FindMaintenanceSwitch(std::string_view command_line);

enum class SysCommandAction {
  kDefault,         // nothing of ours
  kAbout,           // show the About box, then default processing
  kSwallow,         // screen saver and monitor power-off are refused
  kClose,           // the dialog ends
  kWarnThenClose,   // the warning box, then the dialog ends
  kMinimise,        // the window's own close button: the program goes on
};
// The low four bits of a system command are the system's own and are ignored.
SysCommandAction DecideSysCommand(uint64_t command, int64_t lparam);

}  // namespace vesk
