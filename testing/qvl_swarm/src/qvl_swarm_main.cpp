// qvl_swarm_run: a QVL swarm on loopback. The server imitation serves a live channel of
// real media: a broadcaster host's on 127.0.0.2 (ffmpeg's live H.264 + AAC cast through
// the engine), or with --source imitation what ffmpeg made for the imitation. N viewer
// hosts on 127.0.0.10, .11, ... join one after another; every few seconds it prints per
// agent the bytes from peers and from the server, the reader's gaps and duplicates and
// whether every payload is what the server sent, until Ctrl-C, SIGTERM or --duration.
//
//   qvl_swarm_run [--agents N] [--duration S] [--stagger S] [--hold S] [--interval S]
//                 [--work DIR] [--viewer PATH] [--churn kill:N:AT:AFTER] [--churn stop:N:AT:FOR]
//                 [--misbehave KIND]... [--source broadcaster|imitation]
// --churn kill:N:AT:AFTER kills agent N (SIGKILL) AT seconds after its start and starts it
// again AFTER seconds later; stop:N:AT:FOR stops it (SIGSTOP) for FOR seconds. --hold is
// how long the first agent runs before the second starts. --work keeps the agents'
// folders (their logs) in DIR. --misbehave adds a misbehaving peer of KIND (slow, silent,
// bad-crc, lying-payload, ... or flood; see qvl_misbehaving_peer); it needs --source
// imitation, whose records carry CRCs. Exits 1 when a survivor saw a gap or a wrong
// payload, or the server received other than the broadcaster wrote.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "testing/qvl_swarm/qvl_swarm.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void OnStopSignal(int) { stop_requested = 1; }

int Usage(const char* why) {
  std::fprintf(stderr, "qvl_swarm_run: %s\n", why);
  std::fprintf(stderr,
               "usage: qvl_swarm_run [--agents N] [--duration S] [--stagger S] [--hold S] [--interval S]\n"
               "                     [--work DIR] [--viewer PATH] [--churn kill:N:AT:AFTER] [--churn stop:N:AT:FOR]\n"
               "                     [--misbehave KIND]... [--source broadcaster|imitation]\n");
  return 2;
}

bool ParseSeconds(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= 0 && out < 1e7;
}

std::chrono::milliseconds Ms(double seconds) { return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)); }

}  // namespace

int main(int argc, char** argv) {
  using namespace testsupport::qvl_swarm;
  QvlSwarmOptions options;
  double duration = 0, interval = 5;
  const auto self_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  options.viewer_program = FindViewerProgram(self_dir);
  options.child_program = FindChildProgram(self_dir);
  options.misbehaving_program = FindMisbehavingProgram(self_dir);
  options.broadcaster_program = FindBroadcasterProgram(self_dir);  // --- source ---
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* v = i + 1 < argc ? argv[++i] : nullptr;
    double seconds = 0;
    if (v == nullptr) return Usage(("incomplete argument " + arg).c_str());
    if (arg == "--agents") {
      options.agents = std::atoi(v);
      if (options.agents < 1 || options.agents > 64) return Usage("--agents takes 1 to 64");
    } else if (arg == "--duration") {
      if (!ParseSeconds(v, duration)) return Usage("--duration takes seconds");
    } else if (arg == "--stagger") {
      if (!ParseSeconds(v, seconds)) return Usage("--stagger takes seconds");
      options.stagger = Ms(seconds);
    } else if (arg == "--hold") {
      if (!ParseSeconds(v, seconds)) return Usage("--hold takes seconds");
      options.parent_hold = Ms(seconds);
    } else if (arg == "--interval") {
      if (!ParseSeconds(v, interval) || interval < 1) return Usage("--interval takes seconds (1 or more)");
    } else if (arg == "--work") {
      options.work_dir = v;
    } else if (arg == "--viewer") {
      options.viewer_program = std::filesystem::absolute(v);
    } else if (arg == "--churn") {
      ChurnEvent event;
      if (!ParseChurn(v, event)) return Usage("--churn takes kill:N:AT:AFTER or stop:N:AT:FOR");
      options.churn.push_back(event);
    } else if (arg == "--misbehave") {
      options.misbehaving.push_back(v);
    } else if (arg == "--source") {  // --- source ---
      if (!ParseSwarmSource(v, options.source)) return Usage("--source takes broadcaster or imitation");
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }
  for (const auto& event : options.churn) {
    if (event.agent > options.agents) return Usage("--churn names an agent the run does not start");
  }

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  QvlSwarm swarm(options);
  std::string error;
  std::printf("qvl swarm: starting the server imitation and its source (%s)...\n", SwarmSourceName(options.source));
  std::fflush(stdout);
  if (!swarm.Start(error)) {
    std::fprintf(stderr, "qvl_swarm_run: %s\n", error.c_str());
    return 1;
  }
  std::printf("qvl swarm: %d agents; working folder %s; Ctrl-C stops\n", options.agents, swarm.work_dir().c_str());
  std::fflush(stdout);
  auto print = [&] {
    SwarmFigures figures = swarm.Figures();
    std::printf("t=%4llds  peer share %.1f%% (ceiling %.1f%%)\n", static_cast<long long>(figures.elapsed_ms / 1000),
                100.0 * figures.peer_share, 100.0 * figures.peer_share_ceiling);
    std::printf("  %s\n", swarm.SourceLine().c_str());
    for (const auto& line : swarm.Lines()) std::printf("  %s\n", line.c_str());
    for (const auto& line : MisbehavingLines(figures)) std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
  };
  auto last_print = std::chrono::steady_clock::now();
  while (!stop_requested) {
    swarm.Step();
    for (const auto& event : swarm.TakeEvents()) std::printf("qvl swarm: %s\n", event.c_str());
    if (duration > 0 && swarm.elapsed() >= Ms(duration)) break;
    if (std::chrono::steady_clock::now() - last_print >= Ms(interval)) {
      last_print = std::chrono::steady_clock::now();
      print();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("qvl swarm: stopping the agents and the imitation...\n");
  std::fflush(stdout);
  swarm.Stop();
  for (const auto& event : swarm.TakeEvents()) std::printf("qvl swarm: %s\n", event.c_str());
  print();
  int status = 0;
  for (const auto& agent : swarm.Figures().agents) {
    if (agent.gaps > 0 || agent.duplicates > 0 || agent.payload_ok == false) {
      std::printf("qvl swarm: FAILED: agent %d read %lld gaps, %lld duplicates%s%s\n", agent.number,
                  static_cast<long long>(agent.gaps), static_cast<long long>(agent.duplicates),
                  agent.payload_problem.empty() ? "" : ", ", agent.payload_problem.c_str());
      status = 1;
    }
  }
  if (const SourceFigures source = swarm.Figures().source; source.written_ok == false) {
    std::printf("qvl swarm: FAILED: %s\n", source.written_problem.c_str());
    status = 1;
  }
  return status;
}
