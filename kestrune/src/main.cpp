// Kestrune, the agent manager: takes the agent parameter string from its command line
// and deployment.json from its working folder, downloads its parameters, serves the web
// API on 127.0.0.1:a_port and starts the agents the pages ask for, until SIGTERM or
// SIGINT, and keeps the installed programs current from the deployment's update server.
#include <memory>
#include <string>

#include "app/manager_app.h"
#include "launcher/vantor_launcher.h"
#include "param/sys_param.h"
#include "platform/window_message.h"
#include "update/am_update.h"

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  return RunManager(command_line, [](const DeploymentSettings& settings, const AgentParam&, AMVantorW& launcher) {
    // The update thread hands a restart to the main window, whose loop then runs the updater.
    const platform::WindowHandle window = launcher.mainWindow;
    return std::make_unique<AMUpdateW>(
        UpdateSettingsFrom(settings), AMSysParam::GetInstance(), [&launcher] { return launcher.IsIdle(); },
        [window] {
          platform::WindowMessage restart;
          restart.message = WM_KESTRUNE_RESTART;
          platform::PostWindowMessage(window, restart);
        });
  });
}
