// The manager's start-up and main window: the one-shot switches, the single-instance
// lock, the hidden window's message loop with its timers, the log, the parameters, the
// launcher and the web API; at exit every registered agent is asked to close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "launcher/update_check.h"

struct AgentParam;
struct DeploymentSettings;
class AMVantorW;

inline constexpr const char* kManagerInstanceLock = "__ORVEL_QVL_OLVENAR_MANAGER__";
inline constexpr uint32_t kParamTimer = 1200;
inline constexpr uint32_t kUpdateTimer = 1201;
inline constexpr uint32_t kLogRefreshTimer = 1202;
inline constexpr uint32_t kMemoryTimer = 1203;
inline constexpr uint32_t kAppLaunchTimer = 1204;
inline constexpr uint32_t kAppLaunchPeriodMs = 43200000;  // 12 h
inline constexpr uint32_t WM_KESTRUNE_RESTART = 13024;     // from the update thread

// The self-update the manager runs with, made once the launcher exists.
using UpdateCheckFactory =
    std::function<std::unique_ptr<UpdateCheck>(const DeploymentSettings&, const AgentParam&, AMVantorW&)>;

// Runs the manager with its command line until it is told to end; the exit code.
int RunManager(const std::string& command_line, const UpdateCheckFactory& make_update_check);

// Deletes the crash reports (".xml", ".dmp") at least `days` whole days old from the log
// folder; a negative count deletes nothing. Answers how many went.
int CleanupDumpFiles(int32_t days);
// Opens a new log file of the manager when the log level asks for one.
void OpenAppLog(const AgentParam& agent);
// The shift of the first parameter and update timers, in seconds, from a draw `r` of
// the runtime's generator: within the span, odd draws later, even ones earlier, and no
// shift that would reach either period.
int32_t FirstTimerJitterSeconds(int draw, int32_t span, int32_t param_period, int32_t update_period);
