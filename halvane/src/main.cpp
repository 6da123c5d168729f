// The streamer program. The manager starts it with the agent parameter string:
//   halvane "loglevel=3&a_port=7283&s_port=7488&r_port=9182&auth_player=0&check_lib=0&qt=0"
// in a working folder that may hold deployment.json (see app/pelo_hls_app.h); the
// maintenance runs are "halvane /FirewallSafe", "/RfPolicy" and "/DeleteFirewall".
#include <memory>
#include <string>

#include "app/pelo_hls_app.h"
#include "feed/engine_feed.h"
#include "host/process_memory.h"

int main(int argc, char** argv) {
  // Every session starts threads of its own; the program runs for days.
  ConfigureAllocator();
  // The manager passes one command-line text; the arguments joined give it back.
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  halvane::CPeloHlsApp app;
  // The programs come from the QVL engine.
  return app.InitInstance(command_line, [] { return std::make_unique<halvane::TranscoderManager>(); });
}
