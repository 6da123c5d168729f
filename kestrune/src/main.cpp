// Kestrune, the agent manager: takes the agent parameter string from its command line
// and deployment.json from its working folder, downloads its parameters and serves the
// web API on 127.0.0.1:a_port until SIGTERM or SIGINT. The agent launcher is not part
// of this build yet: creates are answered, nothing is launched, and no status report is
// taken.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/agent_param.h"
#include "param/deployment_settings.h"
#include "param/sys_param.h"
#include "routes/route_context.h"
#include "web/web_api_server.h"

namespace {

class NoLauncher : public AMVantor {
 public:
  int32_t Launch(int32_t) override { return kLaunchFailed; }
  int16_t GetReceivePort(bool) override { return 0; }
  void SendData(int32_t, const char*) override {}
  bool IsLaunchedAgentPeer(const std::string&, uint16_t, uint16_t) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  // The termination signals are taken by sigwait below, on this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::wstring command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += L' ';
    for (const char* c = argv[i]; *c; ++c) command_line += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  }
  AgentParam& agent = AgentParam::GetInstance();
  agent.Parse(command_line.c_str(), true);

  std::vector<std::string> problems;
  const DeploymentSettings settings = LoadDeploymentSettings(std::string(kDeploymentSettingsFileName), &problems);
  for (const std::string& problem : problems) std::fprintf(stderr, "deployment setting refused: %s\n", problem.c_str());

  AMSysParam* params = AMSysParam::GetInstance();
  if (params->Update(settings, agent) != 0) std::fprintf(stderr, "parameters: the defaults stay in force\n");

  NoLauncher launcher;
  RouteContext context;
  context.launcher = &launcher;
  context.params = params;
  context.allowed_origins = settings.allowed_origins;
  context.stylesheet_server = settings.stylesheet_server;
  AMWebServerW server(context);
  if (server.Start(agent) != 0 || server.WaitUntilListening() == 0) {
    std::fprintf(stderr, "web API: cannot serve 127.0.0.1:%u\n", static_cast<unsigned>(agent.a_port));
  } else {
    std::printf("web API on 127.0.0.1:%u\n", static_cast<unsigned>(agent.a_port));
    std::fflush(stdout);
  }
  int taken = 0;
  sigwait(&signals, &taken);
  server.Stop();
  return 0;
}
