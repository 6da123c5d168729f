// testsupport::swarm::SystemRun: the rest of the system beside a swarm of VESK agents,
// as a user meets it. A QVL swarm (testing/qvl_swarm) whose server imitation, with its
// own real H.264 + AAC on a loopback address of the run's own, is the manager's QVL
// server; the manager (Kestrune) installed with the streamer (Halvane) and VeskLive in
// a folder of its own whose settings name the swarm's services and a collector of the
// hosts' web log and analytics events, whose records the run checks; and a page in headless
// Chromium (testing/browser/sessions.mjs) that asks the manager's web API for a VESK
// session and a QVL session (HLS and DASH) and plays them. The manager's VeskLive joins
// the VESK swarm as one more peer; Halvane is the QVL server's first viewer, and the QVL
// swarm's viewer hosts join the same channel after it, as its parents and children.
// Every process starts tied to the run (swarm_child): the manager and the browser each
// in a process group that ends with them. One thread: Start(), Step(), Stop() and readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/collector.h"
#include "testing/process.h"
#include "testing/test_ca.h"
#include "testing/qvl_swarm/qvl_swarm.h"
#include "testing/swarm/hostile_phase.h"
#include "testing/swarm/origin_tally.h"
#include "testing/swarm/status_screen.h"
#include "testing/swarm/swarm.h"

namespace testsupport::swarm {

struct SystemOptions {
  std::filesystem::path manager_program;     // kestrune
  std::filesystem::path streamer_program;    // halvane
  std::filesystem::path agent_program;       // vesklive
  std::filesystem::path browser_dir;         // sessions.mjs and its node_modules
  // The port VeskLive serves the page on: the manager's VESK answer names this one.
  uint16_t vesk_port = 9092;
  // The QVL swarm's own options (agents, churn, ...); where its server listens and the
  // channel are the run's.
  qvl_swarm::QvlSwarmOptions qvl;
  int log_level = 3;
  std::chrono::seconds start_timeout{120};  // the page's, per player
  std::chrono::seconds stall_limit{6};
  // Where the page's picture goes at its end and whenever its /page.png is asked for
  // (PNG); empty: none.
  std::filesystem::path screenshot;
  // The run's chart, which the page serves as /chart.svg; empty: none.
  std::filesystem::path chart;
};

// The program the page plays from the QVL server, and the VESK stream's names.
inline constexpr const char* kQvlProgram = "1001";
inline constexpr const char* kManagerAgentUser = "k1";

struct PlayerStatus {
  std::string name;  // vesk_hls, qvl_hls, qvl_dash
  std::string state = "creating";
  std::string url;
  double first_time = 0;  // its playback time when it started
  double current_time = 0;
  int64_t startup_ms = -1;  // the manager's answer to the first frame
  int stalls = 0;
  int errors = 0;
  std::optional<bool> ok;  // the page's verdict at its end
  std::string reason;
};

class SystemRun {
 public:
  SystemRun(Swarm& swarm, SystemOptions options);
  ~SystemRun();
  SystemRun(const SystemRun&) = delete;
  SystemRun& operator=(const SystemRun&) = delete;

  // After the swarm's Start(): the QVL imitation, the manager, then the page.
  bool Start(std::string& error);
  // Reads the page's report and notes processes that ended. Call often.
  void Step();
  // The page first (its verdict), then the manager (it closes its agents), then the
  // QVL imitation. Harmless twice.
  void Stop();

  std::vector<std::string> TakeEvents();
  std::vector<std::string> Failures() const;
  std::vector<std::string> Lines() const;
  // The manager's VeskLive (with the page's VESK player), Halvane (with the page's QVL
  // players) and the QVL agents, for the terminal's screen.
  std::vector<ScreenRow> ScreenRows() const;
  // The media time each of the page's players has played, for those that play.
  std::vector<std::pair<std::string, double>> PlayedSeconds() const;
  // Where a person opens the page (after Start()).
  std::string page_origin() const { return page_origin_; }
  nlohmann::json Report() const;
  const std::vector<PlayerStatus>& players() const { return players_; }
  // Every player played this many seconds since its start.
  bool all_played(double seconds) const;
  // Every QVL agent started and every churn event of the QVL swarm happened.
  bool qvl_churn_done() const;
  // The hostile phase, which begins once every player plays, is over and counted.
  bool hostile_done() const { return hostile_sessions_.has_value(); }

 private:
  struct Process;
  void ReadPage();
  void ReadEvent(const nlohmann::json& event);
  // What the page shows of the agents its players play through (page_figures.json).
  void WritePageFigures() const;
  PlayerStatus* Player(const std::string& name);
  void NoteEnd(Process& process);
  uint64_t StreamerReaderGaps() const;
  // The QVL swarm's agents that read a gap, a duplicate or a wrong payload, and why.
  std::vector<std::string> QvlFailures() const;
  // What the hosts sent the collector: app-launch events by sender, and any other record.
  struct CollectorFigures {
    std::map<std::string, int> launches;  // by the event's user agent ("VantorManager", ...)
    int malformed = 0;
  };
  CollectorFigures Collected() const;
  // The hostile phase: begun once the players play, counted a little after its end.
  void StepHostile();
  // Streamers and agents the manager launched so far, by its log.
  size_t ManagerLaunches() const;
  std::string HostileLine() const;
  // A record that is no app-launch event, or a host that started and sent none.
  std::vector<std::string> CollectorFailures() const;

  Swarm& swarm_;
  SystemOptions options_;
  std::filesystem::path dir_;
  std::string qvl_address_;
  uint16_t manager_port_ = 0;
  uint16_t streamer_port_ = 0;
  uint16_t page_port_ = 0;
  std::string page_origin_;
  std::unique_ptr<qvl_swarm::QvlSwarm> qvl_;
  qvl_swarm::SwarmFigures qvl_figures_;
  qvl_swarm::GuestFigures streamer_;  // Halvane as the QVL swarm sees it
  std::vector<std::string> qvl_lines_;
  std::optional<TestCa> collector_ca_;
  std::unique_ptr<HttpsCollector> collector_;  // the hosts' web log and analytics events
  std::unique_ptr<Process> manager_;
  std::unique_ptr<Process> page_;
  size_t page_read_ = 0;  // bytes of the page's log read so far
  std::string page_partial_;
  bool page_done_ = false;
  std::vector<PlayerStatus> players_;
  ReportTally manager_agent_;
  uint64_t qvl_sent_bytes_ = 0;  // media the QVL server sent, to every viewer
  std::chrono::steady_clock::time_point last_tally_;
  std::vector<std::string> events_;
  std::unique_ptr<HostilePhase> hostile_;
  size_t viewer_starts_before_hostile_ = 0;
  size_t launches_before_hostile_ = 0;
  std::optional<std::chrono::steady_clock::time_point> hostile_ended_;
  std::optional<size_t> hostile_sessions_;  // what its creates started, once counted
  bool stopped_ = false;
};

// The programs SystemRun starts, seen from a program in the build tree ("" when not found).
SystemOptions FindSystemPrograms(const std::filesystem::path& from);

// A loopback address of this process's own (127.x.y.z, never 127.0.0.1), so that runs
// beside each other do not meet at a fixed port.
std::string RunLoopbackAddress();

}  // namespace testsupport::swarm
