// The VeskLive agent. The manager starts it with the agent parameter string:
//   vesklive "loglevel=3&s_port=7488&r_port=9182&auth_player=0&check_lib=0&qt=0"
// in a working folder holding user.json and deployment.json (see app/client_app.h); the
// maintenance runs are "vesklive /FirewallSafe", "/RfPolicy" and "/DeleteFirewall".
#include <string>

#include "app/client_app.h"
#include "host/process_memory.h"

int main(int argc, char** argv) {
  // The engine starts a thread for every segment it decides on; the agent runs for days.
  ConfigureAllocator();
  // The manager passes one command-line text; the arguments joined give it back.
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  vesk::CclientApp app;
  return app.InitInstance(command_line);
}
