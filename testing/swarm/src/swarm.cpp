/*
 * Runs a whole streaming swarm on one machine and measures how much of the stream its agents got
 * from each other. Start brings up the CA, tracker, log service, encoder and origin and writes the
 * agents' folders, but launches no agent. The caller then calls Step again and again, which starts
 * agents and players, applies freezes and churn, notices ended processes and refreshes the
 * figures. agents_ holds the visible status and agent_runs_ the processes behind it, matched by
 * index. Stop ends players first, then agents, then services, and the destructor calls it too.
 */
#include "testing/swarm/swarm.h"

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/named_objects.h"
#include "platform/session.h"
#include "platform/window_message.h"

#include "testing/operator/config_service.h"
#include "testing/operator/log_service.h"
#include "testing/operator/media_origin.h"
#include "testing/operator/tracker.h"
#include "testing/swarm/agent_folder.h"
#include "testing/test_ca.h"

namespace testsupport::swarm {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

int64_t MsSince(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The library document: batched records go out every second, every kind is reported.
json VeskDocument() { return {{"log_server", {{"logging_interval", 1000}, {"report_flag", 255}}}}; }

// One set of settings serves as both the hls and the dash section. The domain is host and port
// without a scheme.
json ServiceDocument(const SwarmOptions& options, const std::string& domain) {
  json hls = {{"domain", domain},
              {"meta_timeout", options.meta_timeout_ms},
              {"segment_timeout", options.segment_timeout_ms},
              {"segment_delay_time", options.segment_delay_ms},
              {"service_lifetime", options.service_lifetime_ms},
              {"server_download_only", false},
              {"adaptive_on", false}};
  return {{"hls", hls}, {"dash", hls}, {"token_iv", ""}, {"token_key", ""}};
}

// Per-segment records soon after each segment completes, so the console shows peer
// bytes while the swarm runs. A peer cut off for its silence (a laptop that slept) is
// taken back when it connects again, as an operator running such a swarm would set it;
// with the defaults it stays refused for the life of every other agent's channel.
constexpr std::chrono::milliseconds kAggregatorTick{1000};
// Also sets how long the tracker remembers a silent peer: Start gives it 3 * 12 * 1000 ms = 36 s.
// A longer report interval therefore lengthens that time too.
constexpr int kPeerReportTicks = 12;
json ChannelDocument() {
  return {{"statistic_aggregator",
           {{"monitoring_interval", kAggregatorTick.count()},
            {"segment", {{"aggregate_flag", true}, {"report_interval", 1}, {"timeout", 1000}, {"report_flag", 0x80}}},
            {"peer", {{"aggregate_flag", true}, {"report_interval", kPeerReportTicks}, {"report_flag", 1}}}}},
          {"peer_manager", {{"refuse_unchoked_peer", false}, {"forgive_unchoked_peer", true}}}};
}

// What the manager shares with an agent: two 32-bit window handles, the agent's in slot 1.
constexpr char kHandleBlock[] = "__PQVL_AGENT__SHMEM__VESK__HWND__";
constexpr size_t kHandleBlockSize = 8;
constexpr uint32_t kKeepAliveMessage = 0xA3DE;

// The agent's own lines while it closes, which say nothing of why.
bool IsClosingStep(const std::string& line) {
  // These are matched as prefixes, so a line that goes on after such a step, as "[VeskLive]
  // close(" does, is skipped as well.
  static const char* const kSteps[] = {"[VeskLive] tray icon removed", "[VeskLive] handle block closed",
                                       "[VeskLive] client table closed", "[VeskLive] agents' mutex closed",
                                       "[VeskLive] server stopped", "[VeskLive] bridge released", "[VeskLive] close("};
  for (const char* step : kSteps) {
    if (line.rfind(step, 0) == 0) return true;
  }
  return false;
}

// The last non-empty line of `text` that starts with `prefix` and is no closing step.
std::string LastLine(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string line, last;
  while (std::getline(lines, line)) {
    // getline leaves the carriage return of a CRLF line in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty prefix matches every line, so the result is then simply the last line with text
    // that is no closing step.
    if (!line.empty() && line.rfind(prefix, 0) == 0 && !IsClosingStep(line)) last = line;
  }
  return last;
}

// Megabytes are decimal, and the fixed width keeps columns aligned: 1500000 bytes give "1.50 MB"
// with the number padded to seven characters.
std::string Megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%7.2f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

// What the agents talk to. Start creates one origin that all agents share, while AgentDeployment
// adds a config service per call. The CA is empty until Start has made it.
struct Swarm::Services {
  std::optional<TestCa> ca;
  imitation::Tracker tracker;
  imitation::LogService log;
  std::vector<std::unique_ptr<imitation::ConfigService>> configs;
  std::vector<std::unique_ptr<imitation::MediaOrigin>> origins;
};

// The running side of an agent, next to its AgentStatus of the same index. The object lives
// through a restart: RestartAgent empties the process fields and StartAgent fills them again.
struct Swarm::Agent {
  std::string session;
  std::optional<ChildProcess> process;
  std::unique_ptr<platform::SharedMemory> handle_block;  // held as the manager holds it
  Clock::time_point started;
  Clock::time_point next_keep_alive;
  std::optional<ChildProcess> player;
  Clock::time_point player_started;
  bool stopping = false;  // the swarm asked it to end
  // --- churn ---
  size_t progress_read = 0;      // bytes of player.progress read
  // The start of a progress line whose end was not yet written at the last read; the next read
  // completes it.
  std::string progress_partial;
  int64_t out_time_us = 0;       // the player's output time, as last read
  Clock::time_point moved_at;    // when it last went on (or the player was let go on)
  bool stalled = false;          // standing still past the limit now
  // --- end churn ---
  std::unique_ptr<SegmentRelay> relay;  // --- segment check ---
};

// --- misbehaving peers ---

namespace {

constexpr int kFirstMisbehavingAddress = 250;  // 127.0.0.250 on, apart from the QVL swarm's
constexpr size_t kMaxMisbehaving = 5;
constexpr const char* kMisbehavingService = "fennlive";
constexpr auto kMisbehavingReadyWait = std::chrono::seconds(20);
// The tracker forgets a peer that stays silent; the swarm speaks for its peers this often.
constexpr auto kMisbehavingAnnounceEvery = std::chrono::seconds(5);

// A file that is missing or half written does not parse; the caller then sees an empty object,
// reads its defaults and gets the real figures at a later look.
json ReadStatusFile(const std::filesystem::path& file) {
  json value = json::parse(ReadText(file), nullptr, false);
  return value.is_object() ? value : json::object();
}

}  // namespace

// A listening kind uses process and port and starts in StartMisbehaving. A flood leaves those
// empty and keeps its processes in floods, which WatchMisbehaving fills as agents register.
struct Swarm::Misbehaver {
  struct Flood {
    uint16_t port = 0;
    std::filesystem::path status;
    std::optional<ChildProcess> process;
  };
  std::string kind;
  std::string address;
  std::string id;
  std::filesystem::path dir;
  uint16_t port = 0;
  std::optional<ChildProcess> process;  // a listening kind
  // The swarm's time when the process was started; the times in the peer's status file are added
  // to it.
  int64_t started_at_ms = 0;
  Clock::time_point announced{};
  std::vector<Flood> floods;  // a flood: one process per agent peer port
  MisbehavingStatus status;
  bool flood() const { return kind == "flood"; }
};

// Runs before any agent is started and needs the tracker and the media directory. It blocks until
// each listening peer has printed its port, up to 20 s for each one.
bool Swarm::StartMisbehaving(std::string& error) {
  if (options_.misbehaving.empty()) return true;
  // The comma expression stores the message and makes the return value false; the same form is
  // used for the other errors.
  if (options_.misbehaving.size() > kMaxMisbehaving) return error = "at most 5 misbehaving peers", false;
  if (options_.misbehaving_program.empty() || !std::filesystem::exists(options_.misbehaving_program)) {
    return error = "no misbehaving peer program (vesk_misbehaving_peer)", false;
  }
  for (size_t k = 0; k < options_.misbehaving.size(); ++k) {
    const std::string& kind = options_.misbehaving[k];
    static const std::set<std::string> kKinds = {"slow",       "silent",  "corrupt",    "other_file",
                                                 "partial",    "unrequested", "flood"};
    if (kKinds.count(kind) == 0) {
      return error = "unknown misbehaving kind " + kind +
                     " (slow, silent, corrupt, other_file, partial, unrequested or flood)", false;
    }
    auto peer = std::make_unique<Misbehaver>();
    peer->kind = kind;
    peer->address = "127.0.0." + std::to_string(kFirstMisbehavingAddress + static_cast<int>(k));
    peer->id = "misbehaving" + std::to_string(k + 1) + "-" + kind;
    peer->dir = work_ / ("misbehaving" + std::to_string(k + 1) + "-" + kind);
    std::filesystem::create_directories(peer->dir);
    peer->status.kind = kind;
    peer->status.address = peer->address;
    peer->status.id = peer->id;
    // A flood needs agents to aim at, and none has registered yet, so its processes start later in
    // WatchMisbehaving.
    if (!peer->flood()) {
      peer->process = ChildProcess::Start(Tied({options_.misbehaving_program.string(), kind,
                                                (peer->dir / "status.json").string(), peer->address, "id=" + peer->id,
                                                "media=" + media_dir().string()}),
                                          {}, peer->dir / "peer.out", peer->dir);
      peer->started_at_ms = elapsed().count();
      if (!peer->process) return error = "misbehaving " + kind + " could not be started", false;
      // It listens at once; then the tracker lists it as it lists a registered agent.
      const bool ready = WaitUntil(
          [&] {
            const std::string text = ReadText(peer->dir / "peer.out");
            const size_t at = text.find("ready ");
            const size_t colon = at == std::string::npos ? at : text.find(':', at);
            // The newline must be there too: without that test a port caught half written, such as
            // 418 of 41873, would be taken for the whole number.
            if (colon == std::string::npos || text.find('\n', colon) == std::string::npos) return false;
            peer->port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
            return true;
          },
          kMisbehavingReadyWait);
      if (!ready || peer->port == 0) {
        return error = "misbehaving " + kind + " did not listen (see " + (peer->dir / "peer.out").string() + ")",
               false;
      }
      peer->status.ready = true;
      peer->status.address = peer->address + ":" + std::to_string(peer->port);
      events_.push_back("misbehaving " + kind + " listens on " + peer->status.address + " as " + peer->id);
    }
    misbehavers_.push_back(std::move(peer));
  }
  // Announces the listening peers at once, so that the tracker lists them before the first agent
  // asks.
  WatchMisbehaving();
  return true;
}

// Called about once a second from Step, and once each from StartMisbehaving and StopMisbehaving.
// The counters are set to zero and built anew from the status files each time, so nothing is
// counted twice.
void Swarm::WatchMisbehaving() {
  if (misbehavers_.empty()) return;
  misbehaving_watched_ = Clock::now();
  // The list also holds the swarm's own listening peers, because they are announced to the same
  // channel; the test for "ours" below keeps a flood off them.
  std::vector<imitation::TrackerPeer> registered = services_->tracker.Peers(kMisbehavingService, kStreamChannel);
  for (auto& peer_ptr : misbehavers_) {
    Misbehaver& peer = *peer_ptr;
    MisbehavingStatus& status = peer.status;
    if (peer.flood()) {
      // Every agent's peer port, as the tracker has it, gets a flood of its own.
      for (const auto& agent : registered) {
        const bool ours = std::any_of(misbehavers_.begin(), misbehavers_.end(),
                                      [&](const auto& other) { return other->id == agent.id; });
        // One flood per port. An agent that comes back with another peer port gets a new one,
        // while the same port is not flooded again.
        const bool flooded = std::any_of(peer.floods.begin(), peer.floods.end(),
                                         [&](const Misbehaver::Flood& f) { return f.port == agent.port; });
        // After the swarm has stopped no process may be started any more, although the status
        // files are still read. Ports that do not fit into 16 bits are passed over.
        if (ours || flooded || stopped_ || agent.port == 0 || agent.port > 65535) continue;
        Misbehaver::Flood flood;
        flood.port = static_cast<uint16_t>(agent.port);
        flood.status = peer.dir / ("flood-" + std::to_string(agent.port) + ".json");
        flood.process = ChildProcess::Start(Tied({options_.misbehaving_program.string(), "flood", flood.status.string(),
                                                  peer.address, "target=" + std::to_string(agent.port)}),
                                            {}, peer.dir / ("flood-" + std::to_string(agent.port) + ".out"), peer.dir);
        events_.push_back("misbehaving flood from " + peer.address + " at peer port " + std::to_string(agent.port) +
                          " (" + agent.id + ")" + (flood.process ? "" : ": could not be started"));
        // A flood that could not be started is kept too, so that it is neither tried nor announced
        // again at each look.
        peer.floods.push_back(std::move(flood));
      }
      status.flooded_agents = static_cast<int>(peer.floods.size());
      status.ready = !peer.floods.empty();
      status.opened = status.closed = status.answered = 0;
      // Starts as true only if there is a flood at all, and then stays true only while each of
      // them is done.
      status.flood_done = !peer.floods.empty();
      for (const Misbehaver::Flood& flood : peer.floods) {
        const json file = ReadStatusFile(flood.status);
        bool done = false;
        for (const auto& target : file.value("targets", json::array())) {
          status.opened += target.value("opened", uint64_t{0});
          status.closed += target.value("closed", uint64_t{0});
          status.answered += target.value("answered", uint64_t{0});
          // Without figures the defaults compare 0 with 1, so a target that has reported nothing
          // is not done. Each flood process is given one target.
          done = target.value("closed", uint64_t{0}) >= target.value("total", uint64_t{1});
        }
        status.flood_done = status.flood_done && done;
      }
      continue;
    }
    // Repeats the announcement every 5 s. `announced` begins at the clock's epoch, so a new peer
    // is normally due at its first look.
    if (peer.process && !stopped_ && Clock::now() - peer.announced >= kMisbehavingAnnounceEvery) {
      peer.announced = Clock::now();
      services_->tracker.AddPeer(kMisbehavingService, kStreamChannel, {peer.id, peer.address, peer.port, "", {}});
    }
    const json file = ReadStatusFile(peer.dir / "status.json");
    // One agent may connect several times; the set counts it once.
    std::set<std::string> agents;
    status.connections = status.misbehaved = status.dropped = 0;
    status.drop_ms.clear();
    for (const auto& connection : file.value("connections", json::array())) {
      ++status.connections;
      agents.insert(connection.value("agent", ""));
      // -1 stands for "has not happened": a connection counts as misbehaved once the first time is
      // there, and as dropped once the second is there too.
      const int64_t misbehaving = connection.value("misbehaving_ms", int64_t{-1});
      const int64_t closed = connection.value("closed_ms", int64_t{-1});
      if (misbehaving < 0) continue;
      ++status.misbehaved;
      if (closed < 0) continue;
      ++status.dropped;
      // Builds a list such as "1200,950": misbehaving at 300 ms and closed at 1500 ms gives 1200.
      status.drop_ms += (status.drop_ms.empty() ? "" : ",") + std::to_string(closed - misbehaving);
      // Brings the peer's time onto the swarm's clock: a peer started at 20000 ms with a close at
      // 1500 ms was dropped at 21500 ms.
      const int64_t at = peer.started_at_ms + closed;
      // Unlike the counters this value is kept from one look to the next and can only move to an
      // earlier time.
      if (status.first_drop_at_ms < 0 || at < status.first_drop_at_ms) status.first_drop_at_ms = at;
    }
    status.agents = static_cast<int>(agents.size());
    // The empty problem makes sure that the end is noted once. After the stop an ended process is
    // expected and goes unmentioned.
    if (peer.process && !stopped_ && !peer.process->running() && status.problem.empty()) {
      status.problem = "ended early: " + EndReason(peer.process->Wait(std::chrono::milliseconds(0)).value_or(-1),
                                                   peer.dir / "peer.out");
      events_.push_back("misbehaving " + peer.kind + " " + status.problem);
    }
  }
}

// Called by Stop after stopped_ is set, so the look at the end starts no new flood and announces
// no peer.
void Swarm::StopMisbehaving() {
  // The pointers lead into misbehavers_ and their floods, which must not grow until EndAll has
  // returned.
  std::vector<ChildProcess*> processes;
  for (auto& peer : misbehavers_) {
    if (peer->process) processes.push_back(&*peer->process);
    for (auto& flood : peer->floods) {
      if (flood.process) processes.push_back(&*flood.process);
    }
  }
  EndAll(processes, std::chrono::seconds(10));
  // Their last status files hold the final figures.
  WatchMisbehaving();
}

std::vector<MisbehavingStatus> Swarm::misbehaving() const {
  std::vector<MisbehavingStatus> out;
  for (const auto& peer : misbehavers_) out.push_back(peer->status);
  return out;
}

std::vector<std::string> Swarm::MisbehavingLines() const {
  std::vector<std::string> lines;
  for (const MisbehavingStatus& s : misbehaving()) {
    char line[512];
    if (s.kind == "flood") {
      std::snprintf(line, sizeof line, "misbehaving %-8s %-21s agents %d  opened %llu  closed %llu  answered %llu",
                    s.kind.c_str(), s.address.c_str(), s.flooded_agents, static_cast<unsigned long long>(s.opened),
                    static_cast<unsigned long long>(s.closed), static_cast<unsigned long long>(s.answered));
    } else {
      // Whole seconds, rounded down: 21500 ms shows as "21 s", and a dash means that no agent has
      // dropped it.
      const std::string first = s.first_drop_at_ms < 0 ? "-" : std::to_string(s.first_drop_at_ms / 1000) + " s";
      std::snprintf(line, sizeof line,
                    "misbehaving %-8s %-21s connections %d from %d agents  misbehaved %d  dropped %d  first drop %s"
                    "  drop ms %s%s%s",
                    s.kind.c_str(), s.address.c_str(), s.connections, s.agents, s.misbehaved, s.dropped, first.c_str(),
                    s.drop_ms.empty() ? "-" : s.drop_ms.c_str(), s.problem.empty() ? "" : "  ", s.problem.c_str());
    }
    lines.emplace_back(line);
  }
  return lines;
}

// Gives the raw values; a negative first_drop_at_ms means that there was no drop.
json Swarm::MisbehavingReport() const {
  json list = json::array();
  for (const MisbehavingStatus& s : misbehaving()) {
    list.push_back({{"kind", s.kind},           {"address", s.address},     {"id", s.id},
                    {"ready", s.ready},         {"problem", s.problem},     {"connections", s.connections},
                    {"agents", s.agents},       {"misbehaved", s.misbehaved}, {"dropped", s.dropped},
                    {"drop_ms", s.drop_ms},     {"first_drop_at_ms", s.first_drop_at_ms},
                    {"flooded_agents", s.flooded_agents}, {"opened", s.opened}, {"closed", s.closed},
                    {"answered", s.answered}});
  }
  return list;
}

// --- end of misbehaving peers ---
// --- segment check ---
struct Swarm::SegmentRelay {
  // An HTTP server between ffmpeg and its agent that passes requests on and compares each segment
  // with the origin's file. Its handlers run on the server's own threads, not on the one that
  // calls Step.
  httplib::Server server;
  std::thread thread;
  // Guards the counters, first_wrong and the time stamps, which handlers write while Step reads
  // them. The port is set before the server thread starts and does not change afterwards.
  std::mutex mutex;
  // A segment is unchecked if the answer was no 200 or the origin's file could not be read or was
  // empty.
  uint64_t same = 0, wrong = 0, unchecked = 0;
  std::string first_wrong;
  uint16_t port = 0;
  // The current player's first playlist and first segment: asked and answered.
  Clock::time_point player_started;
  std::optional<Clock::time_point> playlist_asked, playlist_answered, segment_asked, segment_answered;
  // Must be called before the player process starts, because it wipes the stamps and would
  // otherwise lose the player's first requests.
  void NewPlayer(Clock::time_point started) {
    std::lock_guard lock(mutex);
    player_started = started;
    playlist_asked = playlist_answered = segment_asked = segment_answered = std::nullopt;
  }
  void Stamp(std::optional<Clock::time_point>& stage, Clock::time_point at) {
    std::lock_guard lock(mutex);
    // Keeps the first time only. A time before player_started comes from a request of the previous
    // player that was still under way, and is dropped.
    if (!stage && at >= player_started) stage = at;
  }
  ~SegmentRelay() {
    // The handlers and the thread hold a plain pointer to this object. Stopping the server lets
    // the thread run out, and the join makes sure that it is gone before the members are
    // destroyed.
    server.stop();
    if (thread.joinable()) thread.join();
  }
};
// --- end segment check ---

Swarm::Swarm(SwarmOptions options) : options_(std::move(options)), services_(std::make_unique<Services>()) {}

// Stop returns at once if it already ran, so an explicit call beforehand does no harm.
Swarm::~Swarm() { Stop(); }

// The encoder writes here. The directory lies under work_/media, which is the origin's root, so
// the origin serves the files as they appear.
std::filesystem::path Swarm::media_dir() const { return work_ / "media" / "u1" / "main" / "p1"; }
// Valid only after Start has made the CA.
const std::filesystem::path& Swarm::ca_certificate() const { return services_->ca->ca_certificate(); }
std::chrono::milliseconds Swarm::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
}
imitation::LogService& Swarm::log_service() { return services_->log; }
// Valid only after Start has added the origin.
imitation::MediaOrigin& Swarm::origin() { return *services_->origins.front(); }

// Checks the options before it starts anything and then builds in order of need: the CA before the
// TLS servers, a stream with segments before the origin, and all services before the agents'
// folders, which hold their addresses. On failure it returns false with the reason in error, and
// what already runs is ended by Stop.
bool Swarm::Start(std::string& error) {
  started_ = Clock::now();
  if (options_.agents < 1) return error = "at least one agent", false;
  if (options_.agent_program.empty() || !std::filesystem::exists(options_.agent_program)) {
    return error = "no agent program at \"" + options_.agent_program.string() + "\"", false;
  }
  if (options_.player == "hlsjs" && !std::filesystem::exists(options_.browser_dir / "play.mjs")) {
    return error = "no browser player in \"" + options_.browser_dir.string() + "\"", false;
  }
  if (options_.player == "hlsjs" &&
      !std::filesystem::exists(options_.browser_dir / "node_modules" / "hls.js" / "dist" / "hls.min.js")) {
    return error = "the browser player's packages are not installed in \"" + options_.browser_dir.string() +
                   "\" (scripts/run installs them, as does a test build)",
           false;
  }
  if (options_.work_dir.empty()) {
    // The swarm holds the temporary directory, so it lasts as long as the swarm does. Pass a
    // work_dir to keep logs and recordings.
    scratch_ = std::make_unique<TempDir>("swarm");
    work_ = scratch_->path();
  } else {
    work_ = std::filesystem::absolute(options_.work_dir);
    std::filesystem::create_directories(work_);
  }
  std::filesystem::create_directories(work_ / "ca");
  services_->ca = TestCa::Create(work_ / "ca", "Swarm CA");
  if (!services_->ca) return error = "openssl could not make the CA (see " + (work_ / "ca").string() + ")", false;
  const imitation::TlsFiles tls{services_->ca->server().certificate, services_->ca->server().key};
  // Each channel posts its peer statistic every kPeerReportTicks aggregator ticks; an
  // agent that missed three of them is gone.
  services_->tracker.SetForgetAfter(3 * kPeerReportTicks * kAggregatorTick);
  if (!services_->tracker.Start(tls) || !services_->log.Start(tls)) return error = "tracker or log service", false;

  if (!encoder_.Start(media_dir(), 2, 6, Tied({}))) return error = "ffmpeg could not be started", false;
  // Enough segments that a held-back playlist still lists some.
  if (!encoder_.WaitForSegments(4, std::chrono::seconds(60))) {
    return error = "ffmpeg made no stream (see " + (work_ / "media" / "u1" / "main" / "encoder.log").string() + ")",
           false;
  }

  auto shared_origin = std::make_unique<imitation::MediaOrigin>();
  shared_origin->SetRoot(work_ / "media");
  if (!shared_origin->Start(tls)) return error = "media origin", false;
  services_->origins.push_back(std::move(shared_origin));
  imitation::MediaOrigin* origin = services_->origins.front().get();
  if (!StartMisbehaving(error)) return false;

  for (int i = 1; i <= options_.agents; ++i) {
    // The deployment holds the config service's address, so that service must be running before
    // the agent's folder is written.
    json deployment = AgentDeployment();
    if (deployment.is_null()) return error = "config service " + std::to_string(i), false;

    AgentStatus status;
    status.number = i;
    status.user = "a" + std::to_string(i);
    status.dir = work_ / ("agent" + std::to_string(i));
    // The ports are picked once and stay through restarts, so playlist_url and the relay's target
    // remain valid for a restarted agent.
    status.port = FreeLoopbackPort();
    status.monitoring_port = FreeLoopbackPort();
    status.origin_port = origin->port();
    status.playlist_url = "http://127.0.0.1:" + std::to_string(status.port) + "/fennlive" + kStreamLocation + "/index.m3u8";
    std::vector<std::string> allowed_origins;
    if (options_.player == "hlsjs") {
      status.page_port = FreeLoopbackPort();
      // The player's page is at another address and port than the agent, which makes its requests
      // cross-origin to a browser; the agent's folder therefore names the page as an allowed
      // origin.
      allowed_origins.push_back("http://127.0.0.2:" + std::to_string(status.page_port));
    }
    WriteAgentFolder(status.dir, status.user, status.port, status.monitoring_port, deployment, allowed_origins);
    // The two vectors must grow together, as the rest of the code uses one index for both.
    agents_.push_back(status);
    agent_runs_.push_back(std::make_unique<Agent>());
  }
  churn_ = std::make_unique<ChurnSchedule>(options_.churn, options_.agents);  // --- churn ---
  return true;
}

// Starts a config service and returns the addresses an agent needs, or null if the service fails.
// The tracker, log service and origin must be running, since their addresses go into the result.
json Swarm::AgentDeployment() {
  const imitation::TlsFiles tls{services_->ca->server().certificate, services_->ca->server().key};
  const imitation::MediaOrigin& origin = *services_->origins.front();
  auto config = std::make_unique<imitation::ConfigService>();
  if (!config->valid()) return nullptr;
  config->SetVeskConfig(VeskDocument().dump());
  config->SetServiceConfig("fennlive", ServiceDocument(options_, "127.0.0.1:" + std::to_string(origin.port())).dump());
  config->SetChannelConfig("fennlive", kStreamChannel, ChannelDocument().dump());
  if (!config->Start(tls)) return nullptr;
  json deployment = {{"services",
                      {{"config_server", config->base_url()},
                       {"tracker", services_->tracker.base_url()},
                       {"log_server", services_->log.base_url()},
                       {"fennlive", origin.base_url()}}},
                     {"ca_bundle", services_->ca->ca_certificate().string()},
                     {"peer_listen_address", "127.0.0.1"}};
  // Handed over only once it runs; after a failed start the local pointer destroys it.
  services_->configs.push_back(std::move(config));
  return deployment;
}

std::vector<std::string> Swarm::Tied(std::vector<std::string> argv) const { return TiedCommand(std::move(argv), false); }

// Puts the child program and this process's id in front of a command, as in "swarm_child --group
// 4711 node play.mjs". Without a child program the command stays as it is.
std::vector<std::string> Swarm::TiedCommand(std::vector<std::string> argv, bool group) const {
  if (options_.child_program.empty()) return argv;
  argv.insert(argv.begin(), {options_.child_program.string(), std::to_string(getpid())});
  // Position 1 lies between the program and the process id.
  if (group) argv.insert(argv.begin() + 1, "--group");
  return argv;
}

// Serves the first start as well as restarts; RestartAgent must have cleared the old run's state
// before.
void Swarm::StartAgent(size_t i) {
  AgentStatus& status = agents_[i];
  Agent& agent = *agent_runs_[i];
  // The process id keeps two swarms on one machine apart, the user name the agents within one
  // swarm.
  agent.session = "swarm" + std::to_string(getpid()) + "-" + status.user;
  {
    // The manager makes the block before it launches the agent and holds it throughout.
    platform::SessionOverride session(agent.session);
    // The block has the same name for all agents. It is opened while the agent's session is in
    // force, which ties it to this agent.
    agent.handle_block = platform::SharedMemory::Open(kHandleBlock, kHandleBlockSize);
  }
  agent.process = StartAgentProcess(options_.agent_program, AgentParameters(options_.agent_log_level), status.dir,
                                    AgentEnvironment(agent.session), status.dir / "agent.log", Tied({}));
  agent.started = Clock::now();
  agent.next_keep_alive = agent.started;
  status.started = true;
  ++status.runs;
  churn_->Started(status.number, agent.started);  // --- churn ---
  if (!agent.process) {
    // 127 is what a shell returns for a command it cannot run. With an exit status set, Step
    // leaves this agent alone.
    status.exit_status = 127;
    status.end_reason = "could not be started";
    events_.push_back("agent " + status.user + " could not be started");
  }
  // The stagger counts from here, so a restart also puts off the next agent's first start.
  last_agent_start_ = Clock::now();
}

// Posts the manager's regular message to the agent's window. An interval of 0 or less turns it
// off.
void Swarm::KeepAlive(size_t i) {
  Agent& agent = *agent_runs_[i];
  if (options_.keep_alive.count() <= 0 || !agent.handle_block || Clock::now() < agent.next_keep_alive) return;
  // The agent's process writes this memory while it is read here, so the load has to be atomic.
  const uint32_t handle =
      std::atomic_ref<uint32_t>(static_cast<uint32_t*>(agent.handle_block->view())[1]).load();
  if (handle == 0) {
    // Not up yet: look again soon, so that the first keep-alive comes early.
    agent.next_keep_alive = Clock::now() + std::chrono::milliseconds(500);
    return;
  }
  // The handle belongs to the agent's session, so the message must be posted from within it.
  platform::SessionOverride session(agent.session);
  // Only messages that were posted are counted, but the next one is due after the usual interval
  // either way.
  if (platform::PostWindowMessage(handle, {kKeepAliveMessage, 0, 0, {}})) ++agents_[i].keep_alives;
  agent.next_keep_alive = Clock::now() + options_.keep_alive;
}

std::string EndReason(int status, const std::filesystem::path& log, const std::string& prefix) {
  // A status above 128 is read as 128 plus the signal: 137 gives "killed by signal 9", and 1 gives
  // "exit status 1".
  std::string reason = status > 128 ? "killed by signal " + std::to_string(status - 128)
                                    : "exit status " + std::to_string(status);
  std::string last = LastLine(ReadText(log), prefix);
  if (!last.empty()) reason += ": " + last;
  return reason;
}

// exit_status must be set before the call.
void Swarm::NoteAgentEnd(size_t i) {
  AgentStatus& status = agents_[i];
  Agent& agent = *agent_runs_[i];
  // An end that the swarm asked for leaves end_reason empty. Lines and ScreenRows rely on that to
  // tell "stopped" from "ended", and Failures to pass over it.
  if (agent.stopping) return;
  // The agent's own last word on stderr says why (idle, a signal, a failed start).
  std::string reason = EndReason(*status.exit_status, status.dir / "agent.log", "[VeskLive]");
  status.end_reason = reason;
  events_.push_back("agent " + status.user + " ended after " + std::to_string(MsSince(agent.started) / 1000) +
                    " s, " + reason);
}

void Swarm::NotePlayerEnd(size_t i) {
  AgentStatus& status = agents_[i];
  // A player that the swarm stopped itself needs no explanation.
  if (status.player_stopped || !status.player_exit) return;
  std::string reason;
  if (options_.player == "hlsjs") {
    // play.mjs ends with a "done" line that says why it failed.
    std::istringstream lines(ReadText(status.dir / "player.log"));
    std::string line;
    json done;
    std::string last_error;
    while (std::getline(lines, line)) {
      json event = json::parse(line, nullptr, false);
      if (!event.is_object()) {
        // A line that is no JSON object, such as a message from node itself, is kept because it
        // may be the only hint at the cause.
        if (!line.empty()) last_error = line;
        continue;
      }
      if (event.value("event", "") == "done") done = event;
      // An error that does not say whether it is fatal counts as fatal.
      if (event.value("event", "") == "error" && event.value("fatal", true)) last_error = event.dump();
    }
    reason = "exit status " + std::to_string(*status.player_exit);
    if (done.is_object() && done.contains("reason")) reason += ": " + done["reason"].dump();
    if (!last_error.empty()) reason += " (" + last_error + ")";
  } else {
    reason = EndReason(*status.player_exit, status.dir / "player.log");
  }
  // Only a status other than 0 makes a failure; a player that reached its end leaves just an
  // event.
  if (*status.player_exit != 0) status.player_failure = reason;
  events_.push_back("player of " + status.user + (*status.player_exit == 0 ? " ended, " : " failed, ") + reason);
}

std::vector<std::string> Swarm::TakeEvents() {
  std::vector<std::string> events;
  // The swap hands each event over once and leaves the list empty for the next call.
  events.swap(events_);
  return events;
}

// Built from the present status, not from the events. A restart clears the reasons of the run
// before, while stalls and wrong segments go on adding up over the runs.
std::vector<std::string> Swarm::Failures() const {
  std::vector<std::string> failures;
  for (const auto& status : agents_) {
    if (!status.end_reason.empty()) failures.push_back("agent " + status.user + " ended early, " + status.end_reason);
    if (!status.player_failure.empty()) failures.push_back("player of " + status.user + " failed, " + status.player_failure);
    if (status.stalls > 0) failures.push_back("player of " + status.user + " stalled " + std::to_string(status.stalls) + " times");
    if (status.segments_wrong > 0) {
      failures.push_back("player of " + status.user + " received " + std::to_string(status.segments_wrong) +
                         " segments unlike the origin's, the first " + status.wrong_segment);
    }
  }
  return failures;
}

int64_t Swarm::FetchFromOrigin(const AgentStatus& status) const {
  // What a player without the agent would wait for: the playlist and its first
  // segment, each over a fresh TLS connection.
  auto start = Clock::now();
  // The special User-Agent lets Tally take these requests out again, so that the measurement does
  // not count as load from the swarm.
  httplib::Headers headers = {{"User-Agent", kProbeAgent}};
  std::vector<std::string> names;
  // The first round gets the playlist, the second the first segment it lists. The result is the
  // time for both together, or -1 if either fails.
  for (int attempt = 0; attempt < 2; ++attempt) {
    httplib::SSLClient client("127.0.0.1", status.origin_port);
    client.set_ca_cert_path(services_->ca->ca_certificate().string());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    std::string path = std::string(kStreamLocation) + "/" + (attempt == 0 ? "index.m3u8" : names.front());
    auto answer = client.Get(path, headers);
    if (!answer || answer->status != 200) return -1;
    if (attempt == 0) {
      names = ListedSegments(answer->body);
      if (names.empty()) return -1;
    }
  }
  return MsSince(start);
}

// Called by Step when the agent answers for the first time in a run, and so again after a restart.
// The fetch from the origin runs in this thread and holds up the Step.
void Swarm::StartPlayer(size_t i) {
  AgentStatus& status = agents_[i];
  Agent& agent = *agent_runs_[i];
  status.origin_fetch_ms = FetchFromOrigin(status);
  std::vector<std::string> argv;
  if (options_.player == "ffmpeg") {
    // ReadPlayerStart would otherwise take the output time of an earlier player for this one's
    // start.
    std::filesystem::remove(status.dir / "player.progress");
    // --- segment check ---
    const uint16_t relay = StartRelay(i);
    if (relay == 0) {
      // Marked as started and ended at once, so that Step does not try again at each pass.
      status.player_exit = 127;
      status.player_failure = "its segment relay could not listen";
      status.player_started = true;
      return;
    }
    const std::string url =
        "http://127.0.0.1:" + std::to_string(relay) + "/fennlive" + kStreamLocation + "/index.m3u8";
    // --- end segment check ---
    argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-y", "-progress",
            (status.dir / "player.progress").string(), "-stats_period", "0.1", "-i", url};
    // 0 seconds sets no limit, and the player then runs until the stream or the swarm ends.
    if (options_.player_seconds.count() > 0) {
      argv.insert(argv.end(), {"-t", std::to_string(options_.player_seconds.count())});
    }
    // Copies the stream without decoding it. "-f" stays last because either branch below goes on
    // with the format name.
    argv.insert(argv.end(), {"-c", "copy", "-f"});
    if (options_.record) {
      argv.insert(argv.end(), {"mpegts", (status.dir / "player.ts").string()});
    } else {
      argv.insert(argv.end(), {"null", "-"});
    }
  } else {
    int seconds = options_.player_seconds.count() > 0 ? static_cast<int>(options_.player_seconds.count()) : 0;
    // The browser talks to the agent directly, without the relay, so segments are compared and
    // start-up stages measured for ffmpeg only.
    argv = {"node", (options_.browser_dir / "play.mjs").string(), "--url", status.playlist_url, "--seconds",
            std::to_string(seconds), "--out", (status.dir / "player.json").string(), "--page-port",
            std::to_string(status.page_port)};
  }
  // The browser starts processes of its own: they end with the run too.
  if (agent.relay) agent.relay->NewPlayer(Clock::now());
  agent.player = ChildProcess::Start(TiedCommand(argv, options_.player == "hlsjs"), {}, status.dir / "player.log",
                                     status.dir);
  agent.player_started = Clock::now();
  status.player_started = true;
  // --- churn ---
  agent.progress_read = 0;
  // The progress file of the new player begins at byte 0, so the read position, the unfinished
  // line and the stall clock of the one before must go.
  agent.progress_partial.clear();
  agent.out_time_us = 0;
  agent.moved_at = agent.player_started;
  agent.stalled = false;
  status.played_s = 0;
  // --- end churn ---
  if (!agent.player) {
    status.player_exit = 127;
    status.player_failure = "could not be started";
    events_.push_back("player of " + status.user + " could not be started");
  }
}

// Called at each Step until startup_ms is known, and reads the whole file again each time.
void Swarm::ReadPlayerStart(size_t i) {
  AgentStatus& status = agents_[i];
  if (status.startup_ms >= 0 || !status.player_started) return;
  if (options_.player == "ffmpeg") {
    // ffmpeg's progress report: "out_time_us=<n>" goes above 0 with the first output.
    std::istringstream lines(ReadText(status.dir / "player.progress"));
    std::string line;
    while (std::getline(lines, line)) {
      // 12 is the length of "out_time_us=". A value that is no number, such as "N/A", converts to
      // 0 and is passed over.
      if (line.rfind("out_time_us=", 0) == 0 && std::strtoll(line.c_str() + 12, nullptr, 10) > 0) {
        // This is the time at which the output was noticed, so it includes up to one pause between
        // two Steps.
        status.startup_ms = MsSince(agent_runs_[i]->player_started);
        return;
      }
    }
  } else {
    // The browser player prints one JSON object per line; "playing" carries its start-up.
    std::istringstream lines(ReadText(status.dir / "player.log"));
    std::string line;
    while (std::getline(lines, line)) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "playing") {
        // The browser player measures its own start-up. If the field is missing the value stays at
        // -1 and is looked for again.
        status.startup_ms = event.value("startup_ms", int64_t{-1});
        return;
      }
    }
  }
}

// Stops one agent for a while, once per swarm. freeze_agent counts from 1, and a number outside
// the agents turns this off.
void Swarm::Freeze() {
  if (options_.freeze_agent < 1 || static_cast<size_t>(options_.freeze_agent) > agents_.size()) return;
  const size_t i = static_cast<size_t>(options_.freeze_agent - 1);
  AgentStatus& status = agents_[i];
  Agent& agent = *agent_runs_[i];
  // A set continued_at_ms means that the freeze is over for good.
  if (!agent.process || status.exit_status || status.continued_at_ms >= 0) return;
  const int64_t now = elapsed().count();
  // With freeze_at 30 s and freeze_for 60 s the agent stops at the first Step from 30 s on and
  // continues 60 s after that moment.
  if (status.stopped_at_ms < 0 && now >= options_.freeze_at.count()) {
    // A process cannot catch or ignore SIGSTOP, so the agent has no chance to sign off.
    agent.process->Kill(SIGSTOP);
    status.stopped_at_ms = now;
    events_.push_back("agent " + status.user + " stopped (SIGSTOP) for " +
                      std::to_string(options_.freeze_for.count() / 1000) + " s");
  } else if (status.stopped_at_ms >= 0 && now >= status.stopped_at_ms + options_.freeze_for.count()) {
    agent.process->Kill(SIGCONT);
    agent.moved_at = Clock::now();  // --- churn ---: its player had no source meanwhile
    status.continued_at_ms = now;
    events_.push_back("agent " + status.user + " continued (SIGCONT) after " +
                      std::to_string((now - status.stopped_at_ms) / 1000) + " s");
  }
}

// One pass of upkeep. Signals come first and ended processes are noticed after them; the caller
// must repeat it often, since start-up times and stalls are only as exact as the pause between two
// calls.
void Swarm::Step() {
  if (stopped_) return;
  Freeze();
  ApplyChurn();  // --- churn ---
  // Agents one after another: a later agent finds the earlier ones at the tracker.
  for (size_t i = 0; i < agents_.size(); ++i) {
    if (agents_[i].started) continue;
    // The loop breaks after the first agent not yet started, so a pass launches at most one. With
    // a stagger of 5 s the fourth agent starts at least 15 s after the first.
    if (i == 0 || Clock::now() - last_agent_start_ >= options_.stagger) StartAgent(i);
    break;
  }
  for (size_t i = 0; i < agents_.size(); ++i) {
    AgentStatus& status = agents_[i];
    Agent& agent = *agent_runs_[i];
    // An agent whose launch failed has an exit status and is skipped here, so the process below
    // exists.
    if (!status.started || status.exit_status) continue;
    if (!agent.process->running()) {
      // The process has ended, so waiting 0 ms just fetches its status.
      status.exit_status = agent.process->Wait(std::chrono::milliseconds(0));
      NoteAgentEnd(i);
      continue;
    }
    KeepAlive(i);
    // The agent is asked until it answers with 200 once, and then not again until a restart.
    if (!status.answering) {
      httplib::Client client("127.0.0.1", status.port);
      client.set_connection_timeout(std::chrono::milliseconds(200));
      client.set_read_timeout(std::chrono::seconds(1));
      auto answer = client.Get("/isstart");
      status.answering = answer && answer->status == 200;
    }
    if (status.answering && !status.player_started && options_.player != "none") StartPlayer(i);
    if (agent.player && !status.player_exit && !agent.player->running()) {
      status.player_exit = agent.player->Wait(std::chrono::milliseconds(0));
      NotePlayerEnd(i);
    }
    // Comes after the test for the player's end, so the start-up of a player that has already
    // finished is still found in its files.
    ReadPlayerStart(i);
    ReadPlayerProgress(i);  // --- churn ---
  }
  // A tally goes through all records since the start, so it runs at most once a second here.
  if (Clock::now() - last_tally_ >= std::chrono::seconds(1)) Tally();
  if (Clock::now() - misbehaving_watched_ >= std::chrono::seconds(1)) WatchMisbehaving();
  ReadRelays();  // --- segment check ---
}

// Computes all figures anew from the full logs of the origin and the log service. Nothing is added
// to earlier results, so it may run as often as wanted.
void Swarm::Tally() {
  last_tally_ = Clock::now();
  const auto root = work_ / "media";
  auto size_of = [&](const std::string& path) -> std::optional<uint64_t> {
    std::error_code failed;
    // The leading slash must go: joined with an absolute path, the root would be dropped.
    // "/u1/main/p1/x.ts" thus becomes a path below work_/media.
    auto size = std::filesystem::file_size(root / path.substr(1), failed);
    if (failed) return std::nullopt;
    return size;
  };
  reports_ = TallyReports(services_->log.Records());
  // The lookup adds an empty tally for an agent that has reported nothing yet.
  for (auto& agent : agents_) agent.reports = reports_[agent.user];
  auto requests = services_->origins.front()->Requests("media");
  // The probes of FetchFromOrigin are no part of the swarm's load.
  std::erase_if(requests, [](const auto& r) { return r.Header("User-Agent") == kProbeAgent; });
  origin_tally_ = TallyOrigin(requests, size_of);
  origin_windows_ = ServedPerSegmentOverTime(requests, size_of, started_, options_.origin_window);
}

// Stays false while an agent's player has not started, and thus for a swarm run with the player
// "none". A killed player waiting for its agent's restart counts as done, so ask churn_done as
// well.
bool Swarm::all_players_done() const {
  for (const auto& status : agents_) {
    if (!status.player_started || !status.player_exit) return false;
  }
  return !agents_.empty();
}

std::vector<std::string> Swarm::Lines() const {
  std::vector<std::string> lines;
  for (size_t i = 0; i < agents_.size(); ++i) {
    const AgentStatus& s = agents_[i];
    char line[512];
    const uint64_t got = s.reports.peer_bytes + s.reports.origin_bytes;
    // Without reported bytes the share shows as 0 and nothing is divided by zero.
    const double share = got == 0 ? 0.0 : 100.0 * static_cast<double>(s.reports.peer_bytes) / static_cast<double>(got);
    // The first match wins, so the order follows an agent's life: each later case may assume that
    // the earlier stages are passed.
    std::string state = !s.started                ? "waiting"
                        : s.exit_status           ? (s.end_reason.empty() ? "stopped (" : "ended (") +
                                                        std::to_string(*s.exit_status) + ")"
                        : !s.answering            ? "starting"
                        : !s.player_started       ? "serving"
                        : s.player_exit           ? "player ended (" + std::to_string(*s.player_exit) + ")"
                        : s.startup_ms < 0        ? "player starting"
                                                  : "playing";
    std::string startup = s.startup_ms < 0 ? "" : " start " + std::to_string(s.startup_ms) + " ms";
    // --- churn ---
    if (churn_ && churn_->RestartPending(s.number)) state = "killed, starts again";
    if (s.churn_stopped) state += " (SIGSTOP)";
    if (s.runs > 1) startup += " run " + std::to_string(s.runs);
    if (s.stalls > 0) startup += " STALLS " + std::to_string(s.stalls);
    // --- end churn ---
    // --- segment check ---
    if (s.segments_same + s.segments_wrong > 0) startup += "  segments same " + std::to_string(s.segments_same);
    if (s.segments_wrong > 0) startup += " WRONG " + std::to_string(s.segments_wrong);
    // --- end segment check ---
    std::snprintf(line, sizeof line, "%-4s :%-5u  peers %s  origin %s  peer share %3.0f%%  late %3llu  %s%s",
                  s.user.c_str(), s.port, Megabytes(s.reports.peer_bytes).c_str(), Megabytes(s.reports.origin_bytes).c_str(),
                  share, static_cast<unsigned long long>(s.reports.direct_buffers), state.c_str(), startup.c_str());
    lines.emplace_back(line);
  }
  return lines;
}

// The same status as in Lines, but with the agent's state and the player's in columns of their
// own.
std::vector<ScreenRow> Swarm::ScreenRows() const {
  std::vector<ScreenRow> rows;
  for (size_t i = 0; i < agents_.size(); ++i) {
    const AgentStatus& s = agents_[i];
    ScreenRow row;
    row.section = "VESK swarm";
    row.name = s.user;
    row.address = ":" + std::to_string(s.port);
    row.state = !s.started                  ? "waiting"
                : churn_ && churn_->RestartPending(s.number) ? "killed, starts again"
                : s.exit_status ? (s.end_reason.empty() ? "stopped (" : "ended (") + std::to_string(*s.exit_status) + ")"
                : !s.answering  ? "starting"
                                : "serving";
    if (s.churn_stopped) row.state += " (SIGSTOP)";
    if (s.runs > 1) row.state += " run " + std::to_string(s.runs);
    // Until the agent starts these stay unset, which the screen shows as dashes instead of zeros.
    if (s.started) {
      row.peer_bytes = s.reports.peer_bytes;
      row.origin_bytes = s.reports.origin_bytes;
      row.late = s.reports.direct_buffers;
    }
    char played[32];
    std::snprintf(played, sizeof played, "playing %.0f s", s.played_s);
    row.player = !s.player_started  ? ""
                 : s.player_exit    ? "ended (" + std::to_string(*s.player_exit) + ")"
                 : s.startup_ms < 0 ? "starting"
                                    : played;
    if (s.stalls > 0) row.player += ", STALLS " + std::to_string(s.stalls);
    if (s.segments_same + s.segments_wrong > 0) row.player += ", segments same " + std::to_string(s.segments_same);
    if (s.segments_wrong > 0) row.player += ", WRONG " + std::to_string(s.segments_wrong);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::pair<std::string, double>> Swarm::PlayedSeconds() const {
  std::vector<std::pair<std::string, double>> played;
  for (const AgentStatus& s : agents_) {
    // A player that has shown nothing yet is left out, and so is one between a restart and its
    // first output.
    if (s.player_started && s.startup_ms >= 0) played.emplace_back(s.user + " " + options_.player, s.played_s);
  }
  return played;
}

// Gives the figures of the last Tally. Call it after Stop for the final ones, which include what
// the agents sent while closing.
json Swarm::Report() const {
  json agents = json::array();
  for (const auto& s : agents_) {
    agents.push_back({{"user", s.user},
                      {"port", s.port},
                      {"monitoring_port", s.monitoring_port},
                      {"origin_port", s.origin_port},
                      {"dir", s.dir.string()},
                      {"playlist_url", s.playlist_url},
                      {"started", s.started},
                      {"answering", s.answering},
                      {"exit_status", s.exit_status ? json(*s.exit_status) : json()},
                      {"end_reason", s.end_reason},
                      {"keep_alives", s.keep_alives},
                      {"player_exit", s.player_exit ? json(*s.player_exit) : json()},
                      {"player_stopped", s.player_stopped},
                      {"player_failure", s.player_failure},
                      {"startup_ms", s.startup_ms},
                      {"origin_fetch_ms", s.origin_fetch_ms},
                      {"startup_stages",
                       {{"playlist_asked_ms", s.startup_stages.playlist_asked_ms},
                        {"playlist_answered_ms", s.startup_stages.playlist_answered_ms},
                        {"segment_asked_ms", s.startup_stages.segment_asked_ms},
                        {"segment_answered_ms", s.startup_stages.segment_answered_ms}}},
                      {"stopped_at_ms", s.stopped_at_ms},
                      {"continued_at_ms", s.continued_at_ms},
                      {"reported_segments", s.reports.segments},
                      {"peer_bytes", s.reports.peer_bytes},
                      {"origin_bytes", s.reports.origin_bytes},
                      {"late_segments", s.reports.direct_buffers},
                      // --- churn ---
                      {"runs", s.runs},
                      {"stalls", s.stalls},
                      {"played_s", s.played_s},
                      // --- segment check ---
                      {"segments_same", s.segments_same},
                      {"segments_wrong", s.segments_wrong},
                      {"segments_unchecked", s.segments_unchecked}});
  }
  // Peers of other programs that report to the same log service count in the swarm's share and its
  // ceiling too.
  std::vector<std::string> peers = options_.outside_peers;
  for (const auto& s : agents_) peers.push_back(s.user);
  const SwarmShare share = ShareOf(reports_, peers);
  json direct = json::array();
  for (const auto& name : origin_tally_.direct_names) direct.push_back(name);
  json measured = {{"engine_segments", origin_tally_.engine_segments},
                   {"engine_bytes", origin_tally_.engine_bytes},
                   {"direct_segments", origin_tally_.direct_segments},
                   {"direct_bytes", origin_tally_.direct_bytes},
                   {"direct_names", direct},
                   {"engine_names", origin_tally_.engine_names},
                   {"served_per_segment", origin_tally_.engine_name_bytes == 0
                                              ? 0.0
                                              : static_cast<double>(origin_tally_.engine_bytes) /
                                                    static_cast<double>(origin_tally_.engine_name_bytes)},
                   {"playlists", origin_tally_.playlists},
                   {"direct_playlists", origin_tally_.direct_playlists}};
  json windows = json::array();
  for (const auto& window : origin_windows_) {
    windows.push_back({{"from_ms", window.from_ms},
                       {"segments", window.segments},
                       {"served_per_segment", window.served_per_segment}});
  }
  measured["by_window"] = windows;
  // The origin's own time per request: under a few ms, the figures above are the agents'.
  const imitation::TimeSummary times = imitation::AnswerTimes(services_->origins.front()->Requests("media"));
  // The requests are read afresh here, so these times include the swarm's own probes, which the
  // byte figures above leave out.
  measured["answer_ms"] = {{"requests", times.count},
                           {"median", times.median_ms},
                           {"p99", times.p99_ms},
                           {"max", times.max_ms},
                           {"peak_workers", services_->origins.front()->peak_workers()}};
  measured["window_ms"] = options_.origin_window.count();
  return {{"agents", agents},
          {"origin_log", measured},
          {"elapsed_ms", elapsed().count()},
          // of every peer: the swarm's agents and those of other programs
          {"peers", share.peers},
          {"peer_bytes", share.peer_bytes},
          {"origin_bytes", share.origin_bytes},
          // what the origin itself served the engines and the agents' direct paths: the
          // agents' records of their last seconds may never have been sent
          {"origin_served_bytes", origin_tally_.engine_bytes + origin_tally_.direct_bytes},
          {"late_segments", share.late},
          {"peer_share", share.share},
          {"peer_share_ceiling", share.ceiling}};
}

// Ends everything in the order in which the parts depend on each other. Within players and agents
// all are signalled first and waited for afterwards, so that they close side by side and the
// waiting times do not add up.
void Swarm::Stop() {
  if (stopped_) return;
  // Set first, so that Step does nothing more and WatchMisbehaving starts no process.
  stopped_ = true;
  if (!agents_.empty()) Tally();
  // Players first, so that no agent is stopped under a reading player.
  std::vector<bool> interrupted(agent_runs_.size(), false);
  for (size_t i = 0; i < agent_runs_.size(); ++i) {
    auto& player = agent_runs_[i]->player;
    if (player && !agents_[i].player_exit && player->running()) {
      player->Kill(SIGINT);
      // Remembers which players the swarm ended itself; only those are marked as stopped.
      interrupted[i] = true;
    }
  }
  for (size_t i = 0; i < agent_runs_.size(); ++i) {
    auto& player = agent_runs_[i]->player;
    if (!player) continue;
    auto status = player->Wait(std::chrono::seconds(5));
    // No status means that the player did not end within 5 s.
    if (!status) {
      player->Kill(SIGKILL);
      status = player->Wait(std::chrono::seconds(5));
    }
    if (interrupted[i] && status) {
      AgentStatus& agent = agents_[i];
      agent.player_stopped = true;
      // ffmpeg answers an interrupt with 255 after it finished cleanly.
      agent.player_exit = options_.player == "ffmpeg" && *status == 255 ? 0 : *status;
      if (*agent.player_exit != 0) {
        agent.player_failure = EndReason(*status, agent.dir / "player.log");
        events_.push_back("player of " + agent.user + " failed at the stop, " + agent.player_failure);
      }
    } else if (!agents_[i].player_exit) {
      agents_[i].player_exit = status;
    }
    // A last look at the files, for a player whose first output came after the last Step.
    ReadPlayerStart(i);
  }
  for (auto& agent : agent_runs_) {
    if (agent->process && agent->process->running()) {
      // Set before the signal, so that NoteAgentEnd takes the end as wanted.
      agent->stopping = true;
      agent->process->Kill(SIGTERM);
      // A stopped agent would hold the signal until it is let go on.
      agent->process->Kill(SIGCONT);
    }
  }
  for (size_t i = 0; i < agent_runs_.size(); ++i) {
    auto& process = agent_runs_[i]->process;
    if (!process) continue;
    auto status = process->Wait(std::chrono::seconds(20));
    if (!status) {
      // An agent gets 20 s to close and send its last records before it is killed.
      process->Kill(SIGKILL);
      status = process->Wait(std::chrono::seconds(5));
    }
    // An agent whose end Step has already noted keeps the status it had then.
    if (!agents_[i].exit_status) {
      agents_[i].exit_status = status;
      if (status) NoteAgentEnd(i);  // ended on its own before the swarm asked
    }
    // The manager's side of the block is let go only after the agent has ended.
    agent_runs_[i]->handle_block.reset();
  }
  // The peers outlive the agents, so their status files can also record the connections that
  // closed when the agents stopped.
  StopMisbehaving();
  ReadRelays();  // --- segment check ---
  // The counts were copied just before. No player or agent runs any more that a handler could be
  // waiting on.
  for (auto& agent : agent_runs_) agent->relay.reset();
  encoder_.Stop();
  // Whatever the agents sent while stopping (final records) is in before the tally.
  if (!agents_.empty()) Tally();
  // The services stop last, because agents still post to them while closing and the tally above
  // reads their records.
  for (auto& origin : services_->origins) origin->Stop();
  for (auto& config : services_->configs) config->Stop();
  services_->tracker.Stop();
  services_->log.Stop();
}

// --- churn ---
void Swarm::ApplyChurn() {
  const auto now = Clock::now();
  for (size_t i = 0; i < agents_.size(); ++i) {
    AgentStatus& status = agents_[i];
    Agent& agent = *agent_runs_[i];
    // Tells the schedule whether there is a process to signal.
    const bool running = !status.exit_status && agent.process;
    for (;;) {
      const ChurnSchedule::Due due = churn_->Next(status.number, now, running);
      if (due.step == ChurnSchedule::Step::kNone) break;
      if (due.step == ChurnSchedule::Step::kRestart) {
        RestartAgent(i);
        // A restart or a kill changes whether the agent runs, so `running` no longer holds and the
        // next question waits for the next Step.
        break;
      }
      if (due.step == ChurnSchedule::Step::kKill) {
        KillAgent(i, due.length);
        break;
      }
      if (due.step == ChurnSchedule::Step::kContinue) {
        agent.process->Kill(SIGCONT);
        status.churn_stopped = false;
        // The player got nothing while its agent was stopped, so its stall clock starts afresh.
        agent.moved_at = now;
        events_.push_back("agent " + status.user + " continued (SIGCONT)");
        continue;
      }
      // Stopping is the one step left after the branches above. The loop then asks again, as the
      // agent still counts as running.
      agent.process->Kill(SIGSTOP);
      status.churn_stopped = true;
      events_.push_back("agent " + status.user + " stopped (SIGSTOP) for " +
                        std::to_string(due.length.count() / 1000) + " s");
    }
  }
}

// Sets the exit status itself, so Step passes over the agent until RestartAgent clears it. Since
// `stopping` is set and end_reason stays empty, the kill does not appear in Failures.
void Swarm::KillAgent(size_t i, std::chrono::milliseconds restart_after) {
  AgentStatus& status = agents_[i];
  Agent& agent = *agent_runs_[i];
  agent.stopping = true;
  agent.process->Kill(SIGKILL);
  status.exit_status = agent.process->Wait(std::chrono::seconds(10));
  // SIGKILL ends a stopped process too, so no SIGCONT is needed first.
  status.churn_stopped = false;
  // Its player goes with it: it is no survivor, and its end is no failure.
  if (agent.player && !status.player_exit) {
    // The player may finish its files after SIGINT and is killed if it has not ended within 5 s.
    agent.player->Kill(SIGINT);
    auto ended = agent.player->Wait(std::chrono::seconds(5));
    if (!ended) {
      agent.player->Kill(SIGKILL);
      ended = agent.player->Wait(std::chrono::seconds(5));
    }
    // Keeps NotePlayerEnd silent about this end.
    status.player_stopped = true;
    status.player_exit = ended;
  }
  events_.push_back("agent " + status.user + " killed (SIGKILL); it starts again in " +
                    std::to_string(restart_after.count() / 1000) + " s");
}

// Clears what belongs to one run and starts the agent again in the same folder on the same ports.
// Totals such as stalls and keep_alives are left alone and go on counting over all runs.
void Swarm::RestartAgent(size_t i) {
  AgentStatus& status = agents_[i];
  Agent& agent = *agent_runs_[i];
  // The earlier run's logs stay beside the new ones.
  const std::string run = ".run" + std::to_string(status.runs);
  std::error_code ignored;
  for (const char* name : {"agent.log", "player.log", "player.progress"}) {
    // runs still holds the number of the ended run here, so after the first one agent.log becomes
    // agent.log.run1. A file that does not exist is no error; the browser player, for one, writes
    // no player.progress.
    std::filesystem::rename(status.dir / name, status.dir / (std::string(name) + run), ignored);
  }
  // The window handle the killed run left in the manager's block is gone with it.
  if (agent.handle_block) std::atomic_ref<uint32_t>(static_cast<uint32_t*>(agent.handle_block->view())[1]).store(0);
  agent.player.reset();
  agent.process.reset();
  agent.stopping = false;
  // An empty exit status puts the agent back under Step's care, and clearing `answering` and
  // player_started makes it wait for the agent and then start a new player.
  status.exit_status.reset();
  status.end_reason.clear();
  status.answering = false;
  status.player_started = false;
  status.player_exit.reset();
  status.player_stopped = false;
  status.player_failure.clear();
  status.startup_ms = -1;
  status.origin_fetch_ms = -1;
  status.startup_stages = {};
  StartAgent(i);
  events_.push_back("agent " + status.user + " started again (run " + std::to_string(status.runs) + ")");
}

// Follows ffmpeg's output time and counts a stall when it stands still for stall_limit. Each call
// reads only what was added to the file since the last one.
void Swarm::ReadPlayerProgress(size_t i) {
  AgentStatus& status = agents_[i];
  Agent& agent = *agent_runs_[i];
  // Stalls are looked for only after the first output, so a slow start is not taken for one.
  if (options_.player != "ffmpeg" || !agent.player || status.player_exit || status.startup_ms < 0) return;
  // ffmpeg's progress blocks, read on from where the last read ended.
  std::ifstream progress(status.dir / "player.progress", std::ios::binary);
  progress.seekg(static_cast<std::streamoff>(agent.progress_read));
  char chunk[4096];
  // The last read is usually shorter than the buffer and sets the fail state, but gcount still
  // gives the bytes it got, so they are not lost.
  while (progress.read(chunk, sizeof chunk) || progress.gcount() > 0) {
    agent.progress_partial.append(chunk, static_cast<size_t>(progress.gcount()));
    agent.progress_read += static_cast<size_t>(progress.gcount());
  }
  size_t end;
  while ((end = agent.progress_partial.find('\n')) != std::string::npos) {
    // Only lines with their newline are used. A number cut off in the middle, such as 12 of
    // 12000000, would otherwise be read as a wrong time.
    const std::string line = agent.progress_partial.substr(0, end);
    agent.progress_partial.erase(0, end + 1);
    if (line.rfind("out_time_us=", 0) != 0) continue;
    const int64_t out_time = std::strtoll(line.c_str() + 12, nullptr, 10);
    // ffmpeg can go on writing blocks while its output stands still, so only a higher time counts
    // as movement, not a new line.
    if (out_time > agent.out_time_us) {
      agent.out_time_us = out_time;
      agent.moved_at = Clock::now();
      agent.stalled = false;
      status.played_s = static_cast<double>(out_time) / 1e6;
    }
  }
  // A player whose agent sleeps has no source: that is the sleep, not a stall.
  const bool frozen = status.churn_stopped || (status.stopped_at_ms >= 0 && status.continued_at_ms < 0);
  // The clock is pushed on while the agent sleeps, so the player has the full limit again once it
  // wakes.
  if (frozen) {
    agent.moved_at = Clock::now();
  } else if (!agent.stalled && Clock::now() - agent.moved_at >= options_.stall_limit) {
    // Holds until there is new output, so one standstill counts once however long it lasts. With a
    // limit of 10 s, a gap of 35 s is one stall, not three.
    agent.stalled = true;
    ++status.stalls;
    events_.push_back("player of " + status.user + " STALLED: no output for " +
                      std::to_string(options_.stall_limit.count() / 1000) + " s at " +
                      std::to_string(static_cast<int>(status.played_s)) + " s");
  }
}

// True before Start has made a schedule.
bool Swarm::churn_done() const { return !churn_ || churn_->Done(); }
// --- end churn ---

// --- segment check ---
uint16_t Swarm::StartRelay(size_t i) {
  // Starts the relay for one agent's player and returns its port, or 0 if it cannot listen.
  Agent& agent = *agent_runs_[i];
  if (agent.relay) return agent.relay->port;  // a restarted agent's: same agent port
  auto relay = std::make_unique<SegmentRelay>();
  // The relay is on the heap, so this pointer stays good when ownership moves to the agent below.
  // The handler gets copies of the port and directory, so that it touches no field of the swarm
  // from its own thread.
  SegmentRelay* self = relay.get();
  const uint16_t agent_port = agents_[i].port;
  const std::filesystem::path media = media_dir();
  relay->server.Get(".*", [self, agent_port, media](const httplib::Request& request, httplib::Response& response) {
    const auto asked = Clock::now();
    const std::string path = request.path;
    // Whatever does not end in ".ts" is timed as a playlist.
    const bool segment = path.size() >= 3 && path.compare(path.size() - 3, 3, ".ts") == 0;
    self->Stamp(segment ? self->segment_asked : self->playlist_asked, asked);
    httplib::Client client("127.0.0.1", agent_port);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(30));
    httplib::Headers headers;
    // The Range header must go on, or partial requests would get whole files. The User-Agent is
    // passed on as the player sent it.
    for (const char* name : {"Range", "User-Agent"}) {
      if (request.has_header(name)) headers.emplace(name, request.get_header_value(name));
    }
    // `target` still has the query string, which `path` lacks.
    auto answer = client.Get(request.target, headers);
    if (!answer) {
      // Without an answer from the agent the player gets a 502, and the request enters none of the
      // counters.
      response.status = 502;
      return;
    }
    // A refused request does not count as answered, so the stamp waits for the first 200.
    if (answer->status == 200) self->Stamp(segment ? self->segment_answered : self->playlist_answered, Clock::now());
    response.status = answer->status;
    response.body = answer->body;
    for (const char* name : {"Content-Type", "Content-Range", "Cache-Control"}) {
      if (answer->has_header(name)) response.set_header(name, answer->get_header_value(name));
    }
    if (!segment) return;
    // The encoder writes each segment under a temporary name first: a file of the
    // segment's name is whole.
    const std::string name = std::filesystem::path(path).filename().string();
    // Only a 200 holds a whole segment; a partial answer would differ from the file although its
    // bytes are right, so it counts as unchecked.
    const std::string origin = answer->status == 200 ? ReadText(media / name) : std::string();
    // Taken only after the fetch and the file read, so that a slow agent does not block other
    // handlers or ReadRelays.
    std::lock_guard lock(self->mutex);
    if (origin.empty()) {
      ++self->unchecked;
    } else if (origin == answer->body) {
      ++self->same;
    } else {
      ++self->wrong;
      // Keeps the first mismatch with both sizes, as the later ones add little; Failures shows it.
      if (self->first_wrong.empty()) {
        self->first_wrong = name + " (" + std::to_string(answer->body.size()) + " bytes, the origin's " +
                            std::to_string(origin.size()) + ")";
      }
    }
  });
  // Binding happens here and not in the thread, so the port is known before the player's address
  // is built.
  const int port = relay->server.bind_to_any_port("127.0.0.1");
  // No thread runs yet, so the relay can simply be dropped.
  if (port <= 0) return 0;
  relay->port = static_cast<uint16_t>(port);
  relay->thread = std::thread([self] { self->server.listen_after_bind(); });
  agent.relay = std::move(relay);
  return static_cast<uint16_t>(port);
}

// Copies the relays' figures into the agents' status, where Lines, Report and Failures read them
// without a lock.
void Swarm::ReadRelays() {
  for (size_t i = 0; i < agents_.size(); ++i) {
    SegmentRelay* relay = agent_runs_[i]->relay.get();
    if (relay == nullptr) continue;
    std::lock_guard lock(relay->mutex);
    agents_[i].segments_same = relay->same;
    agents_[i].segments_wrong = relay->wrong;
    agents_[i].segments_unchecked = relay->unchecked;
    agents_[i].wrong_segment = relay->first_wrong;
    auto since_start = [relay](const std::optional<Clock::time_point>& stage) -> int64_t {
      // -1 stands for a stage that the current player has not reached. The others count from just
      // before its launch: asked 300 ms after that gives 300.
      if (!stage) return -1;
      return std::chrono::duration_cast<std::chrono::milliseconds>(*stage - relay->player_started).count();
    };
    AgentStatus::StartupStages& stages = agents_[i].startup_stages;
    stages.playlist_asked_ms = since_start(relay->playlist_asked);
    stages.playlist_answered_ms = since_start(relay->playlist_answered);
    stages.segment_asked_ms = since_start(relay->segment_asked);
    stages.segment_answered_ms = since_start(relay->segment_answered);
  }
}
// --- end segment check ---

namespace {

// Tries the starting directory and then each parent: from /a/b it looks in /a/b, /a and /. The
// result is empty if none has the file.
std::filesystem::path FindUpwards(const std::filesystem::path& from, const std::filesystem::path& relative) {
  for (auto dir = from; !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / relative)) return dir / relative;
    // The parent of the root is the root itself, so without this the loop would not end.
    if (dir == dir.parent_path()) break;
  }
  return {};
}

}  // namespace

// An empty result makes Start fail with a message that there is no agent program.
std::filesystem::path FindAgentProgram(const std::filesystem::path& from) {
  return FindUpwards(from, std::filesystem::path("vesklive") / "vesklive");
}

// With an empty result TiedCommand runs the commands without the child program.
std::filesystem::path FindChildProgram(const std::filesystem::path& from) {
  return FindUpwards(from, std::filesystem::path("testing") / "swarm" / "swarm_child");
}

std::filesystem::path FindMisbehavingProgram(const std::filesystem::path& from) {
  // An empty result matters only if misbehaving peers are asked for; StartMisbehaving then reports
  // it.
  return FindUpwards(from, std::filesystem::path("testing") / "vesk_misbehave" / "vesk_misbehaving_peer");
}

std::filesystem::path FindBrowserDir(const std::filesystem::path& from) {
  auto script = FindUpwards(from, std::filesystem::path("testing") / "browser" / "play.mjs");
  // Looks for the script but returns its directory, since Start also checks for the packages
  // installed beside it.
  return script.empty() ? script : script.parent_path();
}

}  // namespace testsupport::swarm
