// What the host programs' application shells decide from their command line and from the
// system commands they receive, and the window messages, commands and timers the shells
// share. Pure functions, tested from tables; each program's dialog acts on their answers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

// Window messages and commands of the shell.
inline constexpr uint32_t kKeepAliveMessage = 0xA3DE;     // from the manager: restart the idle watchdog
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

// Timers: keep the machine awake every 10 s; the idle watchdog, whose period is each
// program's own, ends a program that feeds nothing and hears no keep-alive.
inline constexpr uint32_t kKeepAwakeTimer = 1024;
inline constexpr uint32_t kKeepAwakeMs = 10000;
inline constexpr uint32_t kIdleTimer = 256;
// The agents' mutex (shared with the other agents and the manager), held by the watchdog.
inline constexpr char kAgentsMutexName[] = "__PQVL_AGENT__MUTEX__SHMEM__";
inline constexpr uint32_t kAgentsMutexWaitMs = 10000;
// The agents' client table, opened by every agent; its content is the manager's.
inline constexpr char kClientTableName[] = "__PQVL_AGENT__SHMEM__CLIENT__";
inline constexpr uint32_t kClientTableSize = 2048;  // 128 entries of 16 bytes
// A handle block holds two 32-bit window handles; an agent writes its own into slot 1.
// Each kind of agent has its block; the manager reads all four.
inline constexpr uint32_t kHandleBlockSize = 8;
inline constexpr char kOldAgentHandleBlock[] = "__PQVL_AGENT__SHMEM__HWND__";
inline constexpr char kWebRtcHandleBlock[] = "__PQVL_AGENT__SHMEM__WEBRTC__HWND__";
inline constexpr char kHlsHandleBlock[] = "__PQVL_AGENT__SHMEM__HLS__HWND__";
inline constexpr char kVeskHandleBlock[] = "__PQVL_AGENT__SHMEM__VESK__HWND__";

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


// Does what the switch asks and answers the exit code (0). `rule_name` is the program's
// firewall rule; `/DeleteFirewall` deletes it and every name of `also_deleted` (rules
// that earlier versions of the program made). Each step is written to standard error.
int RunMaintenance(MaintenanceSwitch which, std::string_view rule_name,
                   std::initializer_list<std::string_view> also_deleted = {});
