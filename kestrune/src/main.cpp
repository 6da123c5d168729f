// Kestrune, the agent manager: takes the agent parameter string from its command line
// and deployment.json from its working folder, downloads its parameters, serves the web
// API on 127.0.0.1:a_port and starts the agents the pages ask for, until SIGTERM or
// SIGINT.
#include <memory>
#include <string>

#include "app/manager_app.h"

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  return RunManager(command_line, [](const DeploymentSettings&, const AgentParam&, AMVantorW&) {
    return std::make_unique<NoUpdateCheck>();
  });
}
