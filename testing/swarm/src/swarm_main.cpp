// swarm_run: the main job on loopback. Starts the operator imitations with a live stream
// that ffmpeg makes, N agents (each in its own working folder and session) one after
// another, and a player on each; prints per agent what came from peers and from the
// origin and how many segments were late, until Ctrl-C, SIGTERM or --duration. On a
// terminal it shows one screen redrawn in place instead, and the lines go to console.log
// in the working folder.
//
//   swarm_run [--agents N] [--duration S] [--stagger S] [--player ffmpeg|hlsjs|none]
//             [--player-seconds S] [--record] [--work DIR] [--report FILE]
//             [--agent PATH] [--browser DIR] [--interval S] [--keep-alive S] [--quiet]
//             [--freeze N:AT:FOR] [--churn kill:N:AT:AFTER|stop:N:AT:FOR] [--system | --no-system]
//             [--qvl-agents N] [--qvl-hold S] [--qvl-churn kill:N:AT:AFTER|stop:N:AT:FOR] [--until-played S]
//             [--qvl-full-wait]
//             [--misbehave slow|silent|corrupt|flood]... [--segment-timeout S]
// --system starts the rest of the system beside the swarm (scripts/run asks for it):
// the QVL swarm, whose server imitation is the manager's QVL server, the manager
// (Kestrune, with Halvane and VeskLive) and a page in headless Chromium that asks the
// manager for a VESK session and a QVL session (HLS and DASH) and plays them; the
// manager's VeskLive joins the VESK swarm, Halvane the QVL swarm. The last of --system
// and --no-system counts. With the system, --qvl-agents starts that many viewer hosts
// of the QVL swarm after Halvane (default 3), --qvl-hold is how long one runs before it
// is offered as a parent (default 25 s), and --until-played ends the run once every
// player of the page has played S seconds, every QVL agent started, every churn event of
// both swarms happened and the hostile phase (a few creates from foreign pages and slow
// connections at the manager and Halvane, once the page plays) was counted. The QVL
// server's peer list asks newcomers not to wait for their candidates, as an operator tunes
// it for quick joins; with --qvl-full-wait it does not, and a newcomer polls for probed
// candidates for up to 3 s before it opens its parents.
// --churn kill:N:AT:AFTER kills VESK agent N (SIGKILL) AT seconds after its first start
// and starts it again AFTER seconds later (its player ends with it, the new run gets a
// new one); stop:N:AT:FOR stops it (SIGSTOP) for FOR seconds. --qvl-churn does the same
// to the QVL swarm's agents. Each may be given more than once.
// --misbehave adds a misbehaving peer of that kind (see vesk_misbehaving_peer), listed by
// the tracker from the start (a flood floods every agent's peer port instead).
// --segment-timeout is how long an agent waits for its engine's segment before it takes
// the segment from the origin itself, a late segment (the operator's "hls" setting;
// default 1 s).
// --freeze stops agent N (SIGSTOP) AT seconds after the start for FOR seconds, then lets
// it go on (SIGCONT), as a laptop that sleeps; the final lines show the origin's load
// (times it served each segment) per 10 s, by when it first served each segment.
// --keep-alive sets the period of the manager's keep-alive message to each agent
// (default 10 s; 0: none, and an agent without a player closes itself). --work keeps the
// working folders (agents' logs, the stream) in DIR; without it they are removed at the
// end. --report writes the final figures as JSON, and beside them <report>-chart.svg
// (each agent's peer share and origin load over time and each player's playback, kept
// current while the run goes) and, with the system, <report>-page.png (the page as it
// played); without --report they go to the --work folder. While the run goes, the page
// serves the chart so far at /chart.svg and a picture of itself taken then at /page.png. Exits 1 when a player failed or an agent ended before the stop (the console
// says which and why).
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "testing/swarm/share_chart.h"
#include "testing/swarm/status_screen.h"
#include "testing/swarm/swarm.h"
#include "testing/swarm/system_run.h"

namespace {

using testsupport::swarm::ChartSeries;
using testsupport::swarm::PlaybackSeries;
using testsupport::swarm::RedrawInPlace;
using testsupport::swarm::RenderScreen;
using testsupport::swarm::Screen;
using testsupport::swarm::ScreenRow;

volatile std::sig_atomic_t stop_requested = 0;
void OnStopSignal(int) { stop_requested = 1; }

int Usage(const char* why) {
  std::fprintf(stderr, "swarm_run: %s\n", why);
  std::fprintf(stderr,
               "usage: swarm_run [--agents N] [--duration S] [--stagger S] [--player ffmpeg|hlsjs|none]\n"
               "                 [--player-seconds S] [--record] [--work DIR] [--report FILE]\n"
               "                 [--agent PATH] [--browser DIR] [--interval S] [--keep-alive S] [--quiet]\n"
               "                 [--freeze N:AT:FOR] [--churn kill:N:AT:AFTER|stop:N:AT:FOR]\n"
               "                 [--system | --no-system] [--qvl-agents N] [--qvl-hold S]\n"
               "                 [--qvl-churn kill:N:AT:AFTER|stop:N:AT:FOR] [--until-played S]\n"
               "                 [--misbehave slow|silent|corrupt|flood]... [--segment-timeout S]\n"
               "                 [--qvl-full-wait]\n");
  return 2;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Where the run's lines go. Not on a terminal: to stdout as they come. On a terminal: to
// the log file in the working folder, while the terminal shows one screen redrawn in
// place; lines from before the log is open go to both.
class Console {
 public:
  explicit Console(bool terminal) : terminal_(terminal) {}

  bool terminal() const { return terminal_; }
  void OpenLog(const std::filesystem::path& path) {
    if (!terminal_) return;
    log_path_ = path;
    log_.open(path, std::ios::app);
    for (const auto& line : early_) log_ << line << "\n";
    early_.clear();
    log_.flush();
  }
  const std::filesystem::path& log_path() const { return log_path_; }
  void Line(const std::string& text) {
    if (!terminal_) {
      std::printf("%s\n", text.c_str());
    } else if (log_.is_open()) {
      log_ << text << "\n";
    } else {
      std::printf("%s\n", text.c_str());
      early_.push_back(text);
    }
  }
  // A line that also shows among the screen's latest events.
  void Event(const std::string& text) {
    Line(text);
    latest_.push_back(text);
    if (latest_.size() > kLatestEvents) latest_.pop_front();
  }
  // The verdict at the end: below the last screen too.
  void Final(const std::string& text) {
    Line(text);
    if (terminal_ && log_.is_open()) std::printf("%s\n", text.c_str());
  }
  void Draw(Screen screen) {
    if (!terminal_) return;
    if (!latest_.empty()) screen.footer.push_back("latest events:");
    for (const auto& event : latest_) screen.footer.push_back("  " + event);
    winsize size{};
    const bool known = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0;
    const std::string text = RedrawInPlace(RenderScreen(screen, known ? size.ws_col : 120, known ? size.ws_row - 1 : 0));
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  void Flush() {
    std::fflush(stdout);
    if (log_.is_open()) log_.flush();
  }

 private:
  static constexpr size_t kLatestEvents = 4;
  bool terminal_;
  std::filesystem::path log_path_;
  std::ofstream log_;
  std::vector<std::string> early_;
  std::deque<std::string> latest_;
};

bool ParseSeconds(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= 0 && out < 1e7;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace testsupport::swarm;
  SwarmOptions options;
  double duration = 0, interval = 2, until_played = 0;
  std::string report_file;
  bool quiet = false;
  const auto self_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  options.agent_program = FindAgentProgram(self_dir);
  options.browser_dir = FindBrowserDir(self_dir);
  options.child_program = FindChildProgram(self_dir);
  options.misbehaving_program = FindMisbehavingProgram(self_dir);
  SystemOptions system_options = FindSystemPrograms(self_dir);
  system_options.qvl.agents = 3;
  system_options.qvl.quick_join = true;
  bool system = false;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    double seconds = 0;
    if (arg == "--record") {
      options.record = true;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--system" || arg == "--no-system") {
      system = arg == "--system";
    } else if (arg == "--qvl-full-wait") {
      system_options.qvl.quick_join = false;
    } else if (const char* v = (arg.rfind("--", 0) == 0) ? value() : nullptr; v == nullptr) {
      return Usage(("unknown or incomplete argument " + arg).c_str());
    } else if (arg == "--agents") {
      int n = std::atoi(v);
      if (n < 1 || n > 64) return Usage("--agents takes 1 to 64");
      options.agents = n;
    } else if (arg == "--duration") {
      if (!ParseSeconds(v, duration)) return Usage("--duration takes seconds");
    } else if (arg == "--stagger") {
      if (!ParseSeconds(v, seconds)) return Usage("--stagger takes seconds");
      options.stagger = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    } else if (arg == "--segment-timeout") {
      if (!ParseSeconds(v, seconds) || seconds < 0.001 || seconds > 600) {
        return Usage("--segment-timeout takes seconds (0.001 to 600)");
      }
      options.segment_timeout_ms = static_cast<uint32_t>(seconds * 1000);
    } else if (arg == "--keep-alive") {
      if (!ParseSeconds(v, seconds)) return Usage("--keep-alive takes seconds");
      options.keep_alive = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    } else if (arg == "--interval") {
      if (!ParseSeconds(v, interval) || interval < 0.1) return Usage("--interval takes seconds (0.1 or more)");
    } else if (arg == "--player") {
      options.player = v;
      if (options.player != "ffmpeg" && options.player != "hlsjs" && options.player != "none") {
        return Usage("--player is ffmpeg, hlsjs or none");
      }
    } else if (arg == "--player-seconds") {
      if (!ParseSeconds(v, seconds)) return Usage("--player-seconds takes seconds");
      options.player_seconds = std::chrono::seconds(static_cast<int64_t>(seconds));
    } else if (arg == "--work") {
      options.work_dir = v;
    } else if (arg == "--report") {
      report_file = v;
    } else if (arg == "--freeze") {
      int agent = 0;
      double at = 0, length = 0;
      char tail = 0;
      if (std::sscanf(v, "%d:%lf:%lf%c", &agent, &at, &length, &tail) != 3 || agent < 1 || at < 0 || length <= 0 ||
          at > 1e6 || length > 1e6) {
        return Usage("--freeze takes AGENT:AT:FOR (agent number, seconds, seconds)");
      }
      options.freeze_agent = agent;
      options.freeze_at = std::chrono::milliseconds(static_cast<int64_t>(at * 1000));
      options.freeze_for = std::chrono::milliseconds(static_cast<int64_t>(length * 1000));
    } else if (arg == "--until-played") {
      if (!ParseSeconds(v, until_played) || until_played <= 0) return Usage("--until-played takes seconds");
    } else if (arg == "--churn" || arg == "--qvl-churn") {
      testsupport::qvl_swarm::ChurnEvent event;
      if (!testsupport::qvl_swarm::ParseChurn(v, event)) return Usage((arg + " takes kill:N:AT:AFTER or stop:N:AT:FOR").c_str());
      (arg == "--churn" ? options.churn : system_options.qvl.churn).push_back(event);
    } else if (arg == "--qvl-agents") {
      int n = std::atoi(v);
      if (n < 0 || n > 64) return Usage("--qvl-agents takes 0 to 64");
      system_options.qvl.agents = n;
    } else if (arg == "--qvl-hold") {
      if (!ParseSeconds(v, seconds)) return Usage("--qvl-hold takes seconds");
      system_options.qvl.parent_hold = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    } else if (arg == "--misbehave") {
      options.misbehaving.push_back(v);
    } else if (arg == "--agent") {
      options.agent_program = std::filesystem::absolute(v);
    } else if (arg == "--browser") {
      options.browser_dir = std::filesystem::absolute(v);
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }

  // A flag only: children start with the default dispositions and an open mask.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (options.freeze_agent > options.agents) return Usage("--freeze names an agent the run does not start");
  for (const auto& event : options.churn) {
    if (event.agent > options.agents) return Usage("--churn names an agent the run does not start");
  }
  for (const auto& event : system_options.qvl.churn) {
    if (!system || event.agent > system_options.qvl.agents) return Usage("--qvl-churn names a QVL agent the run does not start");
  }
  // The manager's VeskLive is one more peer of the VESK swarm.
  if (system) options.outside_peers = {kManagerAgentUser};
  Console console(!quiet && ::isatty(STDOUT_FILENO) == 1);
  Swarm swarm(options);
  std::string error;
  console.Line("swarm: starting the imitations and the live stream (ffmpeg)...");
  console.Flush();
  if (!swarm.Start(error)) {
    std::fprintf(stderr, "swarm_run: %s\n", error.c_str());
    return 1;
  }
  console.OpenLog(swarm.work_dir() / "console.log");
  system_options.agent_program = options.agent_program;
  system_options.browser_dir = options.browser_dir;
  // Beside the report, or in a working folder that stays: the chart, and the page as it
  // played. A scratch folder goes at the end, and they with it.
  const std::filesystem::path report_path = report_file.empty() ? "" : std::filesystem::absolute(report_file);
  const auto beside_report = [&](const char* suffix, const char* alone) -> std::filesystem::path {
    if (!report_path.empty()) return report_path.parent_path() / (report_path.stem().string() + suffix);
    return options.work_dir.empty() ? "" : swarm.work_dir() / alone;
  };
  const std::filesystem::path chart_file = beside_report("-chart.svg", "chart.svg");
  system_options.screenshot = beside_report("-page.png", "page.png");
  system_options.chart = chart_file;
  std::error_code no_old_picture;
  if (!system_options.screenshot.empty()) std::filesystem::remove(system_options.screenshot, no_old_picture);
  std::optional<SystemRun> whole;
  if (system) {
    console.Line("swarm: starting the QVL server imitation, the manager (Kestrune) and the page in Chromium...");
    console.Flush();
    whole.emplace(swarm, system_options);
    if (!whole->Start(error)) {
      std::fprintf(stderr, "swarm_run: %s\n", error.c_str());
      whole->Stop();
      swarm.Stop();
      return 1;
    }
  }
  if (whole) {
    console.Line("swarm: the page " + whole->page_origin() + "/ plays the manager's sessions in any browser that opens it");
    if (!chart_file.empty()) {
      console.Line("swarm: while the run goes, " + whole->page_origin() + "/chart.svg is its chart so far and " +
                   whole->page_origin() + "/page.png a picture of the page taken then");
    }
  }
  console.Line(Format("swarm: %d agents, %s players; working folder %s", options.agents, options.player.c_str(),
                      swarm.work_dir().c_str()));
  for (const auto& agent : swarm.agents()) {
    console.Line(Format("swarm: agent %s  %s  (monitor :%u, origin :%u)", agent.user.c_str(),
                        agent.playlist_url.c_str(), agent.monitoring_port, agent.origin_port));
  }
  console.Line(Format("swarm: running%s; Ctrl-C stops",
                      duration > 0 ? (" for " + std::to_string(static_cast<int>(duration)) + " s").c_str() : ""));
  console.Flush();

  auto print_events = [&] {
    for (const auto& event : swarm.TakeEvents()) console.Event("swarm: " + event);
    if (whole) {
      for (const auto& event : whole->TakeEvents()) console.Event("system: " + event);
    }
    console.Flush();
  };
  // The origin's own count is current; the agents' figures trail by their reporting.
  auto origin_line = [&] {
    const auto& served = swarm.origin_tally();
    return Format("origin served %.2f MB to the engines, %.2f MB to the direct paths",
                  static_cast<double>(served.engine_bytes) / 1e6, static_cast<double>(served.direct_bytes) / 1e6);
  };
  auto draw = [&] {
    Screen screen;
    screen.elapsed_s = swarm.elapsed().count() / 1000;
    screen.header.push_back("every line in " + console.log_path().string() +
                            (options.work_dir.empty() ? " (the folder goes at the end; --work DIR keeps it)" : ""));
    if (whole) {
      screen.header.push_back("the page: " + whole->page_origin() + "/" +
                              (chart_file.empty() ? "" : "  (the chart so far: /chart.svg, a picture now: /page.png)"));
    }
    screen.rows = swarm.ScreenRows();
    if (whole) {
      for (auto& row : whole->ScreenRows()) screen.rows.push_back(std::move(row));
    }
    for (const auto& line : swarm.MisbehavingLines()) screen.footer.push_back(line);
    screen.footer.push_back(origin_line());
    console.Draw(std::move(screen));
  };
  std::vector<ChartSeries> chart;
  std::vector<PlaybackSeries> playback;
  // Kept current while the run goes, written whole or not at all: it can be opened at
  // any time, and the page serves it.
  auto write_chart = [&] {
    if (chart_file.empty()) return;
    const std::filesystem::path part = chart_file.string() + ".part";
    std::ofstream(part) << ShareChartSvg(
        "swarm_run: each agent's peers and origin (QVL: the server), each player's playback", chart, playback);
    std::error_code ignored;
    std::filesystem::rename(part, chart_file, ignored);
  };
  auto sample = [&] {
    std::vector<ScreenRow> rows = swarm.ScreenRows();
    if (whole) {
      for (auto& row : whole->ScreenRows()) rows.push_back(std::move(row));
    }
    const double t = static_cast<double>(swarm.elapsed().count()) / 1000.0;
    for (const ScreenRow& row : rows) {
      if (!row.peer_bytes || !row.origin_bytes) continue;
      auto series = std::find_if(chart.begin(), chart.end(), [&](const ChartSeries& one) { return one.name == row.name; });
      if (series == chart.end()) series = chart.insert(chart.end(), ChartSeries{row.name, {}});
      series->samples.push_back({t, *row.peer_bytes, *row.origin_bytes});
    }
    std::vector<std::pair<std::string, double>> played = swarm.PlayedSeconds();
    if (whole) {
      for (auto& one : whole->PlayedSeconds()) played.push_back(std::move(one));
    }
    for (const auto& [name, seconds] : played) {
      auto series = std::find_if(playback.begin(), playback.end(),
                                 [&name = name](const PlaybackSeries& one) { return one.name == name; });
      if (series == playback.end()) series = playback.insert(playback.end(), PlaybackSeries{name, {}});
      series->samples.push_back({t, seconds});
    }
    write_chart();
  };
  auto last_sample = std::chrono::steady_clock::now();
  auto last_print = std::chrono::steady_clock::now();
  while (!stop_requested) {
    swarm.Step();
    if (whole) whole->Step();
    print_events();
    if (duration > 0 && swarm.elapsed() >= std::chrono::milliseconds(static_cast<int64_t>(duration * 1000))) break;
    if (options.player_seconds.count() > 0 && swarm.all_players_done()) break;
    if (whole && until_played > 0 && whole->all_played(until_played) && swarm.churn_done() && whole->qvl_churn_done() &&
        whole->hostile_done()) {
      break;
    }
    if (std::chrono::steady_clock::now() - last_sample >= std::chrono::seconds(2)) {
      last_sample = std::chrono::steady_clock::now();
      sample();
    }
    if (!quiet && std::chrono::steady_clock::now() - last_print >= std::chrono::milliseconds(static_cast<int64_t>(interval * 1000))) {
      last_print = std::chrono::steady_clock::now();
      console.Line(Format("t=%4llds", static_cast<long long>(swarm.elapsed().count() / 1000)));
      for (const auto& line : swarm.Lines()) console.Line("  " + line);
      for (const auto& line : swarm.MisbehavingLines()) console.Line("  " + line);
      if (whole) {
        for (const auto& line : whole->Lines()) console.Line("  " + line);
      }
      console.Line("  " + origin_line());
      draw();
      console.Flush();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  console.Final("swarm: stopping the players, the agents, the stream and the imitations...");
  console.Flush();
  if (whole) whole->Stop();
  swarm.Stop();
  print_events();
  auto report = swarm.Report();
  if (whole) report["system"] = whole->Report();
  if (!options.misbehaving.empty()) report["misbehaving"] = swarm.MisbehavingReport();
  console.Final(Format("swarm: final, after %lld s", static_cast<long long>(report["elapsed_ms"].get<int64_t>() / 1000)));
  for (const auto& line : swarm.Lines()) console.Final("  " + line);
  for (const auto& line : swarm.MisbehavingLines()) console.Final("  " + line);
  if (whole) {
    for (const auto& line : whole->Lines()) console.Final("  " + line);
  }
  const auto& measured = report["origin_log"];
  console.Final(Format("swarm: the origin's log: %llu segment GETs by the engines (%.2f MB), %llu by the agents' direct"
                       " path (%.2f MB)",
                       static_cast<unsigned long long>(measured["engine_segments"].get<uint64_t>()),
                       static_cast<double>(measured["engine_bytes"].get<uint64_t>()) / 1e6,
                       static_cast<unsigned long long>(measured["direct_segments"].get<uint64_t>()),
                       static_cast<double>(measured["direct_bytes"].get<uint64_t>()) / 1e6));
  const auto& answer_ms = measured["answer_ms"];
  console.Final(Format(
      "swarm: the origin's own time per request %.1f ms median, %.1f ms p99, %.1f ms max over %llu requests,"
      " %llu workers at once at most",
      answer_ms["median"].get<double>(), answer_ms["p99"].get<double>(), answer_ms["max"].get<double>(),
      static_cast<unsigned long long>(answer_ms["requests"].get<uint64_t>()),
      static_cast<unsigned long long>(answer_ms["peak_workers"].get<uint64_t>())));
  // With the system, the manager's VeskLive is among the peers.
  console.Final(Format("swarm: peer share %.1f%% (ceiling %.1f%% with %zu peers%s), late segments %llu",
                       100.0 * report["peer_share"].get<double>(), 100.0 * report["peer_share_ceiling"].get<double>(),
                       report["peers"].get<size_t>(), system ? ", the manager's VeskLive among them" : "",
                       static_cast<unsigned long long>(report["late_segments"].get<uint64_t>())));
  if (whole) {
    console.Final(Format("swarm: QVL swarm peer share %.1f%% over %zu agents",
                         100.0 * report["system"]["qvl_peer_share"].get<double>(), report["system"]["qvl_agents"].size()));
  }
  if (options.freeze_agent > 0) {
    const auto& frozen = report["agents"][options.freeze_agent - 1];
    console.Final(Format("swarm: agent %s stopped at %.0f s, continued at %.0f s; the origin's load by when it first"
                         " served each segment:",
                         frozen["user"].get<std::string>().c_str(), frozen["stopped_at_ms"].get<int64_t>() / 1000.0,
                         frozen["continued_at_ms"].get<int64_t>() / 1000.0));
    for (const auto& window : measured["by_window"]) {
      console.Final(Format("  from %4lld s  %3llu segments, served %.2f times each",
                           static_cast<long long>(window["from_ms"].get<int64_t>() / 1000),
                           static_cast<unsigned long long>(window["segments"].get<uint64_t>()),
                           window["served_per_segment"].get<double>()));
    }
  }
  sample();
  if (!chart_file.empty()) {
    console.Final("swarm: the chart of each agent's peer share and origin load, and of each player's playback: " +
                  chart_file.string());
  }
  if (whole && !system_options.screenshot.empty() && std::filesystem::exists(system_options.screenshot)) {
    console.Final("swarm: the page as it played: " + system_options.screenshot.string());
  }
  if (!report_file.empty()) std::ofstream(report_file) << report.dump(2) << "\n";
  auto failures = swarm.Failures();
  if (whole) {
    for (auto& failure : whole->Failures()) failures.push_back(std::move(failure));
  }
  for (const auto& failure : failures) console.Final("swarm: FAILED: " + failure);
  console.Flush();
  return failures.empty() ? 0 : 1;
}
