/*
 * Takes the program from its command line to its exit code in one call. A maintenance switch is
 * answered before anything else is set up; otherwise the parameters are parsed first, since they
 * give the log level, the signature check and the manager's port. The log opens next, so that the
 * later steps can write to it, and the early ends after that close it themselves.
 */
#include "app/pelo_hls_app.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app/pelo_hls_dlg.h"
#include "app/streamer_settings.h"
#include "host/agent_param.h"
#include "host/crash_library.h"
#include "host/engine_library_check.h"
#include "host/host_utilities.h"
#include "host/kr_log.h"
#include "host/shell_commands.h"
#include "platform/debug_output.h"
#include "wex/strings.h"

namespace halvane {
namespace {

constexpr const char* kCrashReportName = "PeloLive";

void OpenAppLog(int32_t level) {
  if (level <= 0) return;
  LocalTime now = CurrentLocalTime();
  wchar_t name[96];
  // The log opens before the instance check, so two programs started in the same second may both
  // get here; the process id keeps their files apart.
  std::swprintf(name, sizeof name / sizeof name[0], L"pelohls_%04d%02d%02d_%02d%02d%02d_%d.log", now.year, now.month,
                now.day, now.hour, now.minute, now.second, static_cast<int>(::getpid()));
  std::wstring path = GetLogFolder() + name;
  CKRLog::GetInstance().Open(path.c_str());
  CKRLog::GetInstance().SetLevel(level);
}

}  // namespace

int CPeloHlsApp::InitInstance(const std::string& command_line, const StreamerFeedFactory& feed_factory) {
  MaintenanceSwitch which = FindMaintenanceSwitch(command_line);
  if (which != MaintenanceSwitch::kNone) return RunMaintenance(which, kFirewallRuleName);

  AgentParam& params = AgentParam::GetInstance();
  params.Parse(wex::Utf8ToWide(command_line).c_str(), true);
  OpenAppLog(params.loglevel);
  {
    const std::filesystem::path install_dir = wex::WideToUtf8(GetModuleFolder());
    LoadCrashHandler(install_dir, InstalledSignerCertificate(install_dir), wex::WideToUtf8(GetLogFolder()),
                     kCrashReportName);
  }

  // Held in a member until the dialog is gone, so a second program cannot start its own feed and
  // server beside this one.
  instance_lock_ = platform::InstanceLock::TryAcquire(kInstanceLockName);
  if (!instance_lock_) {
    platform::DebugOutput("error existing Mutex");
    CKRLog::GetInstance().Close();
    return 0;
  }
  // The library the loader mapped is the one whose code runs.
  if (params.check_lib && !CheckEngineLibrarySigner(LoadedLibraryPath(kEngineLibraryFileName))) {
    CKRLog::GetInstance().Close();
    return 1;
  }

  std::vector<std::string> problems;
  StreamerSettings settings = LoadStreamerSettings(kStreamerSettingsFileName, &problems);
  for (const std::string& problem : problems) {
    platform::DebugOutput("deployment settings: " + problem);
    KRLOGA(2, "deployment settings: %s", problem.c_str());
  }

  int code = 0;
  {
    // The inner scope destroys the dialog, with its feed and server, before the log closes, the
    // instance lock is given up and the parameters are reset.
    CPeloHlsDlg dialog({settings, params.a_port, feed_factory});
    code = dialog.DoModal();
  }
  CKRLog::GetInstance().Close();
  instance_lock_.reset();
  params.Reset();
  return code;
}

}  // namespace halvane
