// testsupport::qvl_swarm::QvlSwarm: a QVL swarm on one machine. The server imitation runs
// in this process on 127.0.0.1 and serves one live channel of real H.264 + AAC media: by
// default a broadcaster host's (see `SwarmSource`), else what ffmpeg made for the
// imitation itself; N viewer hosts (separate processes linking the engine library),
// agent i on 127.0.0.(10+i) with a settings folder of its own, start one after another.
// The swarm plays the channel server's part of the tree: it gives each newcomer its own
// session (numbered as they come) and public address, and offers as peers the agents that
// announced a listening port and an upload, in the order they joined. Every few seconds
// each agent prints what it read; the swarm checks each payload against what the source gave the
// server under its sequence.
// Churn: an agent killed (SIGKILL) and started again, or stopped (SIGSTOP) and continued.
// Start(), Step(), Figures() and Stop() are for one thread: the processes are tied to it
// (with `child_program`, each ends when that thread does, also when the swarm is killed).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/churn_schedule.h"
#include "testing/process.h"
#include "testing/qvl/qvl_http_imitation.h"
#include "wire/peer_list.h"

namespace testsupport::qvl_swarm {

using testsupport::ChurnEvent;
using testsupport::ChurnSchedule;

// --- source ---
// Where the channel's media comes from. kBroadcaster: a broadcaster host (qvl_broadcaster_host:
// ffmpeg's live H.264 + AAC written with the engine's broadcast writes) on a loopback address
// of its own casts to the imitation, which plays the channel server and serves the caster's
// units to the viewers as their server parent. kImitation: the imitation serves media of
// its own that ffmpeg made beforehand.
enum class SwarmSource { kBroadcaster, kImitation };
// "broadcaster" or "imitation"; false for anything else.
bool ParseSwarmSource(const std::string& text, SwarmSource& source);
const char* SwarmSourceName(SwarmSource source);

struct SourceFigures {
  SwarmSource kind = SwarmSource::kBroadcaster;
  std::string address;       // the caster's (the imitation's for its own media)
  bool running = false;      // the caster's process
  int64_t units = 0;         // units the server got from the source so far
  // Once the caster ended by itself or on SIGTERM: every unit it wrote (units, bytes and
  // CRC per type, from its own tally) is what the server received from it.
  std::optional<bool> written_ok;
  std::string written_problem;
};
// --- end source ---

struct QvlSwarmOptions {
  int agents = 4;
  int substreams = 4;
  // Between two agent starts; the second agent waits until the first holds enough of the
  // stream to be a parent (`parent_hold`).
  std::chrono::milliseconds stagger{3000};
  std::chrono::milliseconds parent_hold{25000};  // the first agent's head start
  std::chrono::seconds report_every{2};          // the agents' progress lines
  // The peer list tells a newcomer not to wait long for probed candidates (its attribute
  // bit 0), as an operator tunes its server for quick joins.
  bool quick_join = false;
  std::filesystem::path viewer_program;          // qvl_viewer_host
  std::filesystem::path child_program;           // swarm_child; empty: started plainly
  std::filesystem::path work_dir;                // empty: a scratch folder, removed with the swarm
  std::vector<ChurnEvent> churn;
  // More of the viewer host's options for an agent (1-based), such as "netmode=1@5".
  std::map<int, std::vector<std::string>> agent_options;
  // --- source ---
  SwarmSource source = SwarmSource::kBroadcaster;
  std::filesystem::path broadcaster_program;  // qvl_broadcaster_host; empty: beside the viewer host
  std::string broadcaster_address = "127.0.0.2";
  // --- end source ---
  // --- misbehaving peers ---
  // Kinds of qvl_misbehaving_peer ("slow", "silent", "bad-crc", "lying-payload", ...), each
  // a parent on a loopback address of its own (127.0.0.220 on) that the peer list offers
  // beside the agents; "flood" floods every agent's listener with connections instead.
  // The agents start once every such parent is ready, and then check each record's CRC;
  // they need `source` kImitation, whose records carry CRCs.
  std::vector<std::string> misbehaving;
  std::filesystem::path misbehaving_program;  // qvl_misbehaving_peer
  // --- system run ---
  // Where the imitation listens (0: any free port) and the channel every viewer opens (0:
  // the swarm's own), so that a viewer the swarm does not start finds them.
  std::string server_address = "127.0.0.1";
  uint16_t server_port = 0;
  uint64_t channel = 0;
  // The live channel starts with its first viewer's service, not at Start(), and holds
  // only the media's own few seconds, so that a first viewer that asks from the start
  // (the streamer) gets no backlog: a burst of 20 s makes its DASH fragments run ahead
  // of its manifest's clock.
  bool live_from_first_viewer = false;
  // --- end system run ---
};

// One misbehaving peer as the swarm saw it, from its progress lines.
struct MisbehavingFigures {
  std::string kind;
  std::string address;            // "address:port" of a parent; the flood's own address
  bool ready = false;             // a parent: it holds media and listens
  std::string problem;            // why it does not take part, when it does not
  std::string agents;             // the agents that named it among their parents ("1,3")
  // A parent: the service connections agents opened to it, those on which it began to
  // misbehave and those of them the agents then ended, with the time each took.
  int64_t services = 0;
  int64_t misbehaved = 0;
  int64_t dropped = 0;
  std::string drop_ms;            // comma-separated, one per drop
  int64_t first_drop_at_ms = -1;  // since the swarm's start, to the second it was seen
  // A flood: connections opened at the agents' listeners, closed by them, answered.
  int flooded_agents = 0;
  int64_t opened = 0;
  int64_t closed = 0;
  int64_t answered = 0;
  bool flood_done = false;        // every flood process opened its whole budget
};

// One agent's figures from its last progress line (of its current run).
struct AgentFigures {
  int number = 0;  // 1-based
  std::string address;
  std::filesystem::path dir;  // of the current run
  int runs = 0;               // starts so far (1 + restarts)
  bool running = false;
  bool stopped = false;       // SIGSTOPped now
  bool offered = false;       // named in the peer list now
  uint16_t port = 0;          // its listening port, from its notices
  int pid = -1;               // of the current run's process
  uint64_t session = 0;       // the current run's, as the server gave it
  int64_t started_ms = -1;    // the current run's start, since the swarm's
  int64_t first_unit_ms = -1; // acquire to first unit read
  int64_t peer_bytes = 0;
  int64_t server_bytes = 0;
  int64_t sent_bytes = 0;     // to its children
  std::string parents;        // "server" and the peer parents' "address:port" it reads from
  int64_t units = 0;
  int64_t gaps = 0;           // running numbers skipped, both types
  int64_t duplicates = 0;
  int64_t sequence_errors = 0;
  int64_t first_sequence = 0;
  int64_t last_sequence = 0;
  // Every unit read is what the imitation sent under its sequence (units, bytes and CRC
  // per type over [first, last]); nothing until the agent read something.
  std::optional<bool> payload_ok;
  std::string payload_problem;
  // Earlier runs of a restarted agent: their gaps and wrong payloads.
  int64_t earlier_gaps = 0;
  int64_t earlier_duplicates = 0;
  bool earlier_payload_wrong = false;
  // --- misbehaving peers ---
  int64_t units_checked = 0;  // units compared one by one with the server's (misbehaving runs)
};

// "waiting" (not started yet), "running", "parent" (offered to others), "stopped"
// (SIGSTOP) or "ended".
std::string AgentState(const AgentFigures& agent);

struct SwarmFigures {
  int64_t elapsed_ms = 0;
  int64_t peer_bytes = 0;
  int64_t server_bytes = 0;
  double peer_share = 0;          // peer bytes over all bytes read
  double peer_share_ceiling = 0;  // 1 - 1/N
  std::vector<AgentFigures> agents;
  // --- misbehaving peers ---
  std::vector<MisbehavingFigures> misbehaving;
  // --- source ---
  SourceFigures source;
  // --- end source ---
};

// --- system run ---
using testsupport::ParseChurn;

// What the swarm knows of its guest (see QvlSwarm::AdmitGuest).
struct GuestFigures {
  std::string address;
  uint64_t session = 0;
  size_t viewer_starts = 0;  // the imitation answered it
  uint16_t port = 0;         // its listening port, from its notices
  bool offered = false;      // named in the peer list now
  int children = 0;          // agents reading from it now
  // The media the server sent it, and that of the sub-streams it took from its peers
  // meanwhile, while its server links lasted.
  uint64_t server_bytes = 0;
  uint64_t peer_bytes = 0;
};
// --- end system run ---

class QvlSwarm {
 public:
  explicit QvlSwarm(QvlSwarmOptions options);
  ~QvlSwarm();
  QvlSwarm(const QvlSwarm&) = delete;
  QvlSwarm& operator=(const QvlSwarm&) = delete;

  // The imitation and its source (a broadcaster: once the server holds its history, about
  // 20 s); the agents start in Step(). False with `error`.
  bool Start(std::string& error);
  // Starts the agents that are due, applies the churn, refreshes the peer list and reads
  // the agents' progress. Call often (~100 ms).
  void Step();
  // Steps every 100 ms, dropping the events, until `done` holds for the figures (true) or
  // `limit` has passed (false).
  bool RunUntil(const std::function<bool(const SwarmFigures&)>& done, std::chrono::milliseconds limit);
  // Ends every agent (SIGCONT, SIGTERM, SIGKILL when it lingers), then the imitation.
  // Harmless twice.
  void Stop();

  SwarmFigures Figures();
  // One line per agent, for the console.
  std::vector<std::string> Lines();
  // Agents and churn that happened since the last call, one line each.
  std::vector<std::string> TakeEvents();
  // --- source ---
  // The source's line for the console.
  std::string SourceLine();
  // --- end source ---
  bool all_started() const;
  std::chrono::milliseconds elapsed() const;
  const std::filesystem::path& work_dir() const { return work_; }

  // --- system run ---
  // A viewer the swarm does not start (the manager's streamer), connecting from
  // `address`: outside the agents' start-ups the imitation answers viewer starts with a
  // session of its own, and once it announces a listening port and upload it is offered
  // as a peer like an agent. Before Start().
  void AdmitGuest(const std::string& address);
  GuestFigures Guest() const;
  uint64_t channel() const;
  uint64_t server_sent_bytes() const;  // media the imitation sent to every viewer
  // The imitation's own time for each exchange it answered, ms from the accept on.
  std::vector<double> ServerAnswerTimes() const;
  // Every churn event happened: killed agents run again, stopped ones go on.
  bool churn_done() const;
  // --- end system run ---

 private:
  struct Agent;
  struct Media;
  void StartAgent(Agent& agent);
  void ApplyChurn();
  void ReadNotices();
  void OfferPeers();
  void ReadProgress(Agent& agent);
  void CheckPayload(Agent& agent, std::map<std::string, std::string>& values);
  void EndRun(Agent& agent, int signal_number);
  size_t ViewerStartsFrom(const std::string& address) const;
  // --- source ---
  bool StartSource(std::string& error);
  bool StartCaster(std::string& error);
  void CheckSource();  // notes a caster that ended by itself
  void StopSource();
  void CheckWritten();
  SourceFigures SourceNow();
  uint64_t channel_ = 0;  // the viewers' channel id (the broadcast's as the server assigned it)
  std::optional<ChildProcess> caster_;
  bool caster_ended_ = false;
  std::filesystem::path caster_output_;
  std::optional<bool> written_ok_;
  std::string written_problem_;
  // --- end source ---

  QvlSwarmOptions options_;
  std::unique_ptr<ChurnSchedule> churn_;  // made by Start()
  std::filesystem::path work_;
  std::unique_ptr<TempDir> scratch_;
  std::unique_ptr<Media> media_;
  std::vector<std::unique_ptr<Agent>> agents_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_start_;
  std::chrono::steady_clock::time_point last_read_;
  Agent* pending_ = nullptr;  // started; its viewer start not yet seen
  uint64_t sessions_given_ = 0;
  size_t notices_read_ = 0;
  std::optional<std::string> offered_;  // the peer list as last set, none before the first
  std::vector<std::string> events_;
  bool stopped_ = false;
  // --- misbehaving peers ---
  struct Misbehaver;
  bool StartMisbehaving(std::string& error);
  bool MisbehavingReady();  // every parent ready or given up: the agents may start
  void AddMisbehavingParents(::qvl::ListResExBody& list, std::string& key);
  void WatchMisbehaving();
  void StopMisbehaving();
  // With misbehaving peers every unit an agent read is checked against what the server
  // sent under its sequence, also past a gap.
  struct UnitCheck;
  void CheckUnits(Agent& agent);
  std::vector<std::unique_ptr<Misbehaver>> misbehavers_;
  std::map<std::filesystem::path, std::unique_ptr<UnitCheck>> unit_checks_;
  std::unique_ptr<testsupport::qvl::QvlHttpImitation> service_host_;  // the agents' service parameters
  // --- system run ---
  struct GuestViewer;
  std::unique_ptr<GuestViewer> guest_;
  struct PeerOffer {
    std::string address;
    uint16_t port = 0;
    uint64_t session = 0;
  };
  void AnswerGuest();
  void NoteGuestNotice(const std::string& peer, const std::string& text);
  std::optional<PeerOffer> GuestOffer();
  // --- end system run ---
};

// qvl_viewer_host and swarm_child in the build tree, seen from a program in it ("" when
// not found).
std::filesystem::path FindViewerProgram(const std::filesystem::path& from);
std::filesystem::path FindChildProgram(const std::filesystem::path& from);
std::filesystem::path FindMisbehavingProgram(const std::filesystem::path& from);
// --- source ---
std::filesystem::path FindBroadcasterProgram(const std::filesystem::path& from);
// --- end source ---

// The "name=value" fields of a viewer host's last progress line in `output`, and the
// final lines after it when the host ended.
std::map<std::string, std::string> ReadProgress(const std::filesystem::path& output);

// --- misbehaving peers ---
// One line per misbehaving peer, for the console.
std::vector<std::string> MisbehavingLines(const SwarmFigures& figures);

}  // namespace testsupport::qvl_swarm
