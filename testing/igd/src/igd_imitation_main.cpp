// igd_imitation: the gateway imitation as a program, so that several processes can
// share one router (and so that it can run inside a test's network namespace).
//
//   igd_imitation [--port N] [--ssdp] [--external-ip A] [--preset PORT=CLIENT]...
//                 [--refuse PORT]... [--accept-only PORT,PORT...]
//
// Prints "url=<root description URL>" once it serves, then one line per control
// action ("action=NAME ext=PORT client=ADDRESS error=CODE"). Ends on SIGTERM or SIGINT.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "testing/igd_imitation.h"

namespace {

// A signal handler may portably write to little else than this type, and volatile makes the
// waiting loop in main read it anew each time.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Takes decimal text from 0 to 65535 and leaves `port` alone on failure. Empty text, "80x" and
// "-1" are refused, and a number too large for long comes back as its limit and fails the range
// test. 0 passes, which for --port means any free port.
bool ParsePort(const char* text, uint16_t& port) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Returns the exit code so that main can return the call itself. 2 marks a bad command line;
// failures to listen give 1.
int Usage() {
  std::fprintf(stderr,
               "usage: igd_imitation [--port N] [--ssdp] [--external-ip A] [--preset PORT=CLIENT]... "
               "[--refuse PORT]... [--accept-only PORT,PORT...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::igd::WanStatus status;
  uint16_t port = 0;
  bool ssdp = false;
  std::vector<testsupport::igd::Mapping> presets;
  std::vector<uint16_t> refused;
  std::optional<std::set<uint16_t>> accept_only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last without its value matches none of the branches that need one and ends
    // in the usage text.
    bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      if (!ParsePort(argv[++i], port)) return Usage();
    } else if (arg == "--ssdp") {
      ssdp = true;
    } else if (arg == "--external-ip" && has_value) {
      status.external_ip = argv[++i];
    } else if (arg == "--preset" && has_value) {
      std::string value = argv[++i];
      size_t eq = value.find('=');
      testsupport::igd::Mapping m;
      // "8080=host" gives external port 8080 and client "host". The internal port is set to the
      // same number, and the protocol stays at the mapping's default, TCP.
      if (eq == std::string::npos || !ParsePort(value.substr(0, eq).c_str(), m.external_port)) return Usage();
      m.internal_port = m.external_port;
      m.internal_client = value.substr(eq + 1);
      m.description = "preset";
      presets.push_back(m);
    } else if (arg == "--refuse" && has_value) {
      uint16_t p = 0;
      if (!ParsePort(argv[++i], p)) return Usage();
      refused.push_back(p);
    } else if (arg == "--accept-only" && has_value) {
      std::string list = argv[++i];
      // Starts a new set, so a repeated --accept-only replaces the earlier list, while --preset
      // and --refuse add up.
      accept_only.emplace();
      size_t start = 0;
      // The test is <= so that the empty piece after a final comma is looked at too: in "80,"
      // start becomes 3, the size of the list, and ParsePort refuses the empty text.
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        uint16_t p = 0;
        // Without a further comma the length is huge, and substr cuts it to what is left of the
        // list.
        if (!ParsePort(list.substr(start, comma - start).c_str(), p)) return Usage();
        accept_only->insert(p);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      return Usage();
    }
  }

  // Installed before anything is served, so an early signal just sets the flag and the loop at the
  // end finishes at once.
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);

  testsupport::IgdImitation gateway(status);
  // The router is filled before Start, so the first client already meets the presets and refusals.
  for (const auto& m : presets) gateway.router().Preset(m);
  for (uint16_t p : refused) gateway.router().RefusePort(p);
  if (accept_only) gateway.router().AcceptOnly(*accept_only);
  std::mutex print_mutex;
  // Runs on the HTTP server's threads, possibly several at a time; the mutex keeps their lines
  // whole and apart from the url line.
  gateway.router().SetObserver([&](const testsupport::igd::ReceivedAction& a) {
    auto arg = [&](const char* name) {
      auto it = a.args.find(name);
      // A dash stands for an argument the action did not carry, so each line keeps the same four
      // fields.
      return it == a.args.end() ? std::string("-") : it->second;
    };
    std::lock_guard<std::mutex> lock(print_mutex);
    std::printf("action=%s ext=%s client=%s error=%d\n", a.action.c_str(), arg("NewExternalPort").c_str(),
                arg("NewInternalClient").c_str(), a.error_code);
    // Output to a pipe is held back in a buffer, and a process waiting for this line would not see
    // it without the flush.
    std::fflush(stdout);
  });
  if (!gateway.Start(port)) {
    std::fprintf(stderr, "igd_imitation: cannot listen on 127.0.0.1:%u\n", port);
    return 1;
  }
  // Comes after Start because the search replies contain the HTTP port.
  if (ssdp && !gateway.StartSsdp()) {
    std::fprintf(stderr, "igd_imitation: cannot answer SSDP (%s)\n", std::strerror(errno));
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(print_mutex);
    std::printf("url=%s\n", gateway.DescriptionUrl().c_str());
    std::fflush(stdout);
  }
  while (!g_stop) usleep(20000);
  // Ends the server threads while print_mutex, which the observer locks, still exists.
  gateway.Stop();
  return 0;
}
