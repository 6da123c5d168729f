// testsupport::swarm::Swarm: the main job on one machine. It starts the operator's
// imitations on loopback (one tracker, log service and media origin for all, serving
// the one live stream that ffmpeg makes, and per agent a config service), then the
// agents one after another, each in its own working folder and session, and a player on
// each agent as soon as it answers. It counts what every agent took from the origin and
// from its peers and which segments it served late from the agent's reports to the log
// service, and checks the sum against the origin's own request log. (Peers accept only
// segments named on the origin they know, so all agents share one origin address.) It
// plays the manager's part for each agent: it holds the agent's handle block and posts
// the keep-alive message to the agent's window at the manager's period, so an agent
// without a player does not close itself. Churn: agents killed and started again, or
// stopped and continued. Each ffmpeg player reads through a relay that compares every
// segment with the origin's file. Stop() ends every process it started; with
// `child_program` set, each of them also ends when the swarm's process dies. Owned by
// swarm_run and by the tests that run the swarm in-process; Start(), Step(), Stop() and
// the readers are for one thread (the processes end with that thread).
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

#include "testing/churn_schedule.h"
#include "testing/process.h"
#include "testing/operator/media_origin.h"
#include "testing/swarm/live_encoder.h"
#include "testing/qvl_swarm/qvl_swarm.h"
#include "testing/swarm/origin_tally.h"
#include "testing/swarm/status_screen.h"

namespace testsupport::swarm {

struct SwarmOptions {
  int agents = 3;
  std::chrono::milliseconds stagger{4000};   // between two agent starts
  std::string player = "ffmpeg";             // "ffmpeg", "hlsjs" or "none"
  std::chrono::seconds player_seconds{0};    // how long each player reads; 0: until stopped
  bool record = false;                       // ffmpeg players keep what they read (player.ts)
  std::filesystem::path agent_program;       // the agent (vesklive)
  std::filesystem::path browser_dir;         // play.mjs and its node_modules, for "hlsjs"
  std::filesystem::path child_program;       // swarm_child; empty: processes are started plainly
  std::chrono::milliseconds keep_alive{10000};  // the manager's keep-alive period; 0: none
  std::filesystem::path work_dir;            // empty: a scratch folder, removed with the swarm
  // Users of agents that other programs run in this swarm (the manager's VeskLive): they
  // are peers too, so their records count in the swarm's totals and its peer-share ceiling.
  std::vector<std::string> outside_peers;
  int agent_log_level = 3;
  uint32_t segment_timeout_ms = 1000;        // the agents' "hls" settings
  uint32_t meta_timeout_ms = 1000;
  uint32_t segment_delay_ms = 2000;
  uint32_t service_lifetime_ms = 10000;
  // One agent stopped (SIGSTOP) `freeze_at` after the start for `freeze_for`, then let go
  // on (SIGCONT), as a laptop that sleeps; 0: none.
  int freeze_agent = 0;  // 1-based
  std::chrono::milliseconds freeze_at{0};
  std::chrono::milliseconds freeze_for{0};
  std::chrono::milliseconds origin_window{10000};  // of the origin's load over time
  // --- misbehaving peers ---
  // Kinds of vesk_misbehaving_peer (slow, silent, corrupt, other_file, partial,
  // unrequested, flood), at most five, each on a loopback address of its own
  // (127.0.0.250 on): the parents are in the tracker's peer list from the start, as a
  // registered peer is; a flood floods each agent's peer port.
  std::vector<std::string> misbehaving;
  std::filesystem::path misbehaving_program;  // vesk_misbehaving_peer
  // --- churn ---
  // Agents killed (SIGKILL) and started again in their folders, or stopped (SIGSTOP) and
  // continued (SIGCONT), each at its time after the agent's first start (the QVL swarm's
  // events, "kill:N:AT:AFTER" and "stop:N:AT:FOR"). A killed agent's player ends with it;
  // the new run gets a player of its own.
  std::vector<ChurnEvent> churn;
  // A player whose output stands still this long while its agent runs has stalled.
  std::chrono::milliseconds stall_limit{6000};
  // --- end churn ---
};

// --- misbehaving peers ---
// One misbehaving peer as the swarm saw it, from its status file.
struct MisbehavingStatus {
  std::string kind;
  std::string address;        // "address:port" of a listening kind; the flood's own address
  std::string id;             // the peer id the tracker lists
  bool ready = false;
  std::string problem;        // why it does not take part, when it does not
  // A listening kind: the agents' connections (handshakes done), the distinct agents
  // among them, those on which it misbehaved and those of them the agents then closed,
  // with how long each close took after the misbehaviour began.
  int connections = 0;
  int agents = 0;
  int misbehaved = 0;
  int dropped = 0;
  std::string drop_ms;        // comma-separated
  int64_t first_drop_at_ms = -1;  // since the swarm's start
  // A flood: agents flooded, connections opened, closed by the agents, answered.
  int flooded_agents = 0;
  uint64_t opened = 0;
  uint64_t closed = 0;
  uint64_t answered = 0;
  bool flood_done = false;    // every agent flooded has closed the whole budget
};

// The stream every agent plays: served by the origins under this folder, asked for by
// the players as "/fennlive/u1/main/p1/index.m3u8".
inline constexpr const char* kStreamLocation = "/u1/main/p1";
inline constexpr const char* kStreamChannel = "u1_main_p1";
// "User-Agent" of the swarm's own requests to an origin, which the tallies leave out.
inline constexpr const char* kProbeAgent = "swarm-probe";

struct AgentStatus {
  int number = 0;  // 1-based, in start order
  std::string user;
  std::filesystem::path dir;
  uint16_t port = 0;             // the agent's loopback HLS server
  uint16_t monitoring_port = 0;  // the engine's monitor server
  uint16_t origin_port = 0;      // the media origin
  uint16_t page_port = 0;        // the browser player's page on 127.0.0.2, in the agent's allow-list
  std::string playlist_url;
  bool started = false;
  bool answering = false;        // the loopback server answered once
  std::optional<int> exit_status;
  std::string end_reason;        // when it ended before the swarm stopped it: why
  uint64_t keep_alives = 0;      // keep-alive messages delivered
  bool player_started = false;
  std::optional<int> player_exit;  // a player the swarm stopped and that ended then: 0
  bool player_stopped = false;     // stopped by the swarm, not ended by itself
  std::string player_failure;      // why the player failed, when it did
  int64_t startup_ms = -1;       // player start to its first output
  int64_t origin_fetch_ms = -1;  // a fresh direct fetch of the playlist and its first segment, just before
  // Where the ffmpeg player's start-up went, from its start, as its relay saw it (-1: not yet).
  struct StartupStages {
    int64_t playlist_asked_ms = -1;
    int64_t playlist_answered_ms = -1;
    int64_t segment_asked_ms = -1;     // the first segment
    int64_t segment_answered_ms = -1;  // the agent's whole answer in the relay
  } startup_stages;
  int64_t stopped_at_ms = -1;    // the freeze: SIGSTOP and SIGCONT, since the swarm's start
  int64_t continued_at_ms = -1;
  ReportTally reports;
  // --- churn ---
  int runs = 0;               // starts so far (1 + restarts)
  bool churn_stopped = false; // SIGSTOPped by a churn event now
  int stalls = 0;             // of its players: output that stood still for the stall limit
  double played_s = 0;        // the current player's output time
  // --- end churn ---
  // --- segment check ---
  // The ffmpeg player reads through a loopback relay of the swarm's, which compares every
  // whole segment the agent answered with the origin's file of that name, byte for byte.
  uint64_t segments_same = 0;
  uint64_t segments_wrong = 0;
  uint64_t segments_unchecked = 0;  // not a whole 200 answer, or no such file at the origin
  std::string wrong_segment;        // the first that differed
  // --- end segment check ---
};

class Swarm {
 public:
  explicit Swarm(SwarmOptions options);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // The CA, the imitations and the encoder (waits for the first segments); agents and
  // players are started by Step().
  bool Start(std::string& error);
  // Starts the agents that are due and the players of agents that answer, notes exits
  // and start-ups, and refreshes the tallies at most once a second. Call often (~100 ms).
  void Step();
  // Players first, then the agents (SIGTERM, then SIGKILL when they linger), the
  // encoder and the imitations. Harmless twice.
  void Stop();

  // What happened since the last call, one line each: agents and players that ended
  // by themselves, and why.
  std::vector<std::string> TakeEvents();
  // Why the run failed: players that failed, agents that ended before the stop.
  std::vector<std::string> Failures() const;

  const std::vector<AgentStatus>& agents() const { return agents_; }
  bool all_players_done() const;  // every player started and ended
  // Every churn event happened: killed agents run again, stopped ones go on.
  bool churn_done() const;
  std::filesystem::path media_dir() const;  // the stream's files, as the origins serve them
  const std::filesystem::path& work_dir() const { return work_; }
  const std::filesystem::path& ca_certificate() const;
  std::chrono::milliseconds elapsed() const;

  // Refreshes the tallies now.
  void Tally();
  // One line per agent, for the console.
  std::vector<std::string> Lines() const;
  // One row per agent, for the terminal's screen.
  std::vector<ScreenRow> ScreenRows() const;
  // The media time each agent's player has played, for those that have started.
  std::vector<std::pair<std::string, double>> PlayedSeconds() const;
  // Everything above, and the swarm's totals, as JSON.
  nlohmann::json Report() const;

  // The deployment settings (services, CA) of one more agent of this swarm, with a
  // config service of its own, for an agent that another program launches; null when
  // that service could not be started. After Start().
  nlohmann::json AgentDeployment();
  // Starts a program tied to the run as Tied() does; with `group`, in a process group of
  // its own that ends with it (for programs that start programs).
  std::vector<std::string> TiedCommand(std::vector<std::string> argv, bool group) const;

  imitation::LogService& log_service();
  imitation::MediaOrigin& origin();
  const OriginTally& origin_tally() const { return origin_tally_; }  // all agents
  // The origin's load over time, in windows of `origin_window`.
  const std::vector<OriginWindow>& origin_windows() const { return origin_windows_; }

 private:
  struct Agent;
  void StartAgent(size_t i);
  void KeepAlive(size_t i);
  void Freeze();
  void NoteAgentEnd(size_t i);
  void NotePlayerEnd(size_t i);
  std::vector<std::string> Tied(std::vector<std::string> argv) const;
  void StartPlayer(size_t i);
  void ReadPlayerStart(size_t i);
  int64_t FetchFromOrigin(const AgentStatus& status) const;
  // --- churn ---
  void ApplyChurn();
  void KillAgent(size_t i, std::chrono::milliseconds restart_after);
  void RestartAgent(size_t i);
  void ReadPlayerProgress(size_t i);
  std::unique_ptr<ChurnSchedule> churn_;  // made by Start()
  // --- end churn ---
  // --- segment check ---
  struct SegmentRelay;
  uint16_t StartRelay(size_t i);  // the relay's port (0: none)
  void ReadRelays();
  // --- end segment check ---

  SwarmOptions options_;
  std::unique_ptr<TempDir> scratch_;
  std::filesystem::path work_;
  struct Services;
  std::unique_ptr<Services> services_;
  LiveEncoder encoder_;
  std::vector<std::unique_ptr<Agent>> agent_runs_;
  std::vector<AgentStatus> agents_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_agent_start_;
  std::chrono::steady_clock::time_point last_tally_;
  OriginTally origin_tally_;
  std::map<std::string, ReportTally> reports_;  // by user, of the last tally
  std::vector<OriginWindow> origin_windows_;
  std::vector<std::string> events_;
  bool stopped_ = false;

 public:
  // --- misbehaving peers ---
  std::vector<MisbehavingStatus> misbehaving() const;
  std::vector<std::string> MisbehavingLines() const;  // one per misbehaving peer
  nlohmann::json MisbehavingReport() const;

 private:
  struct Misbehaver;
  bool StartMisbehaving(std::string& error);
  void WatchMisbehaving();
  void StopMisbehaving();
  std::vector<std::unique_ptr<Misbehaver>> misbehavers_;
  std::chrono::steady_clock::time_point misbehaving_watched_;
};

// Where the agent program and the browser player are built, seen from a program in
// the build tree ("" when not found).
std::filesystem::path FindAgentProgram(const std::filesystem::path& from);
std::filesystem::path FindBrowserDir(const std::filesystem::path& from);
std::filesystem::path FindChildProgram(const std::filesystem::path& from);
std::filesystem::path FindMisbehavingProgram(const std::filesystem::path& from);  // vesk_misbehaving_peer

// Why a process ended, from its exit status and the last line of its log that
// `prefix` starts (any line when empty).
std::string EndReason(int status, const std::filesystem::path& log, const std::string& prefix = {});

}  // namespace testsupport::swarm
