/*
 * Takes the agent through its start-up steps in a fixed order and returns an exit code at the
 * first one that ends the run. A maintenance switch is handled before the mutex is asked for, so
 * it works while another agent is running. The working folder is checked only once the mutex step
 * has passed, and before the dialog starts the bridge and the server.
 */
#include "app/client_app.h"

#include <cstdio>
#include <string_view>

#include "app/agent_folder.h"
#include "app/client_dlg.h"
#include "bridge/vesk_main.h"
#include "core/logger.h"
#include "host/agent_param.h"
#include "host/engine_library_check.h"
#include "host/shell_commands.h"
#include "platform/debug_output.h"
#include "wex/strings.h"

namespace vesk {
namespace {

constexpr char kInstanceMutexName[] = "__VESK_LIVE_AGENT__";
constexpr char kFirewallRuleName[] = "VESK Live Agent";

}  // namespace

std::string LoadedEngineLibraryPath() { return LoadedLibraryPath(kEngineLibraryFileName); }

int CclientApp::InitInstance(const std::string& command_line) {
  if (!command_line.empty()) {
    MaintenanceSwitch which = FindMaintenanceSwitch(command_line);
    if (which != MaintenanceSwitch::kNone) return RunMaintenance(which, kFirewallRuleName, {"vesklive.exe"});
  }
  AgentParam& params = AgentParam::GetInstance();
  params.Parse(wex::Utf8ToWide(command_line).c_str(), true);

  instance_mutex_ = std::make_unique<CWexNamedMutexW>(kInstanceMutexName, false);
  if (instance_mutex_->handle() != nullptr && instance_mutex_->already_existed()) {
    instance_mutex_.reset();
    platform::DebugOutput("error existing Mutex");
    const std::string reason = std::string("[VeskLive] not started: another program holds the mutex ") +
                               kInstanceMutexName;
    // The tagged line is the one a watcher of the agent's output reads as its last word.
    platform::DebugOutput(reason);
    // The bridge opens the agent's log only once the agent runs; this end is named in the
    // same file.
    if (params.loglevel > 0) {
      Logger::GetInstance().Initialize(0, AgentUserId());
      VLOG_WARN << reason;
      Logger::Release();
    }
    return 0;
  }
  if (std::optional<std::string> problem = CheckAgentFolder(".", params.loglevel > 0)) {
    platform::DebugOutput("error:" + *problem);
    return 1;
  }
  if (params.check_lib && !CheckEngineLibrarySigner(LoadedEngineLibraryPath())) return 1;

  // The block destroys the dialog, and with it the server and the bridge, before the mutex is let
  // go below; otherwise a new agent could start while this one still held its port.
  int code = 0;
  {
    // A negative level counts as 0: converted as it is, -1 would become the largest unsigned
    // level.
    CclientDlg dialog(static_cast<unsigned>(params.loglevel < 0 ? 0 : params.loglevel));
    code = dialog.DoModal();
  }
  instance_mutex_.reset();
  params.Reset();
  return code;
}

}  // namespace vesk
