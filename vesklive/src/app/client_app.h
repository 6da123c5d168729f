// vesk::CclientApp: the agent program's start-up and end. It runs a maintenance switch
// and ends, or parses the agent parameters, makes sure it is the only agent of the
// session, optionally checks the engine library's signature, and runs the dialog.
//
// Command line (the manager's, joined from argv with single spaces):
//   vesklive "loglevel=<n>&s_port=<n>&r_port=<n>&auth_player=<0|1>&check_lib=<0|1>&qt=<0|1>"
//   vesklive /FirewallSafe | /RfPolicy | /DeleteFirewall
// It runs in its working folder, which holds user.json ("user", "agent_port",
// "monitoring_port") and deployment.json (the services' base URLs and the CA bundle);
// WEX_SESSION names the session whose agents' objects it shares.
#pragma once

#include <memory>
#include <string>

#include "wex/locks.h"

namespace vesk {

// The engine library's file, as the loaded module the signature check looks for.
inline constexpr char kEngineLibraryFileName[] = "libvesk.so";

class CclientApp {
 public:
  // Answers the process exit code: 0 for a normal end, a second instance and a
  // maintenance run; 1 when the working folder's settings are refused (see
  // app/agent_folder.h), the engine library's signature is refused or no window could
  // be made.
  int InitInstance(const std::string& command_line);

 private:
  std::unique_ptr<CWexNamedMutexW> instance_mutex_;
};

// The path of the loaded engine library, or empty when it is not loaded.
std::string LoadedEngineLibraryPath();

}  // namespace vesk
