/*
 * Runs a whole viewing system on one machine: a manager with the agents it launches, a QVL swarm,
 * an event collector and a browser page that plays three streams. Start() checks what it needs,
 * then brings the parts up in order of dependence, with the page last. The caller then calls
 * Step() over and over, which reads the page's log as JSON events, moves the hostile phase on and
 * refreshes cached figures about once a second. Lines(), ScreenRows(), Report() and Failures()
 * draw mainly on that cached state, and Stop() ends the processes and takes the final figures.
 */
#include "testing/swarm/system_run.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include "testing/swarm/agent_folder.h"

namespace testsupport::swarm {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The engine's channel-server port, which a creation's "ip" does not name.
constexpr uint16_t kQvlServerPort = 3300;
// Halvane's own player port, where a person's page looks for it.
constexpr uint16_t kStreamerPort = 9091;

bool PortFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // As VeskLive's listener binds: the connections of a run that just ended, waiting out
  // their close, do not keep it from listening.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The braces zero the whole structure, so the fields not set below hold no stray bytes.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The result is kept before the close, as the descriptor must be released whether or not the
  // bind worked.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Lines of the streamer's log that tell of a gap in what the engine handed it.
uint64_t CountGaps(const std::string& text) {
  // Both markers are counted into one sum: a log with two video lines and one audio line gives 3.
  // The spelling has to stay as it is, since it is matched against the log's text.
  uint64_t gaps = 0;
  for (const char* marker : {"Squence DiscntVideo", "Squence DiscntAudio"}) {
    // Each search resumes one character after the last hit, so the loop moves on and ends when
    // find() returns npos.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++gaps;
  }
  return gaps;
}

// Where the streamer's engine connects from to the run's QVL server.
constexpr const char* kStreamerAddress = "127.0.0.1";

}  // namespace

// One child of the run with what is known of its end. It outlives the child, so that Failures()
// can still tell an end by itself from one that Stop() asked for.
struct SystemRun::Process {
  std::string name;
  // For the page this is more than a record: ReadPage() takes the page's events from it.
  std::filesystem::path log;
  // Empty until the start worked; NoteEnd() and Stop() pass over an entry without a process.
  std::optional<ChildProcess> process;
  // Set once, by NoteEnd() or by Stop(), whichever sees the end first; empty while no end has been
  // seen.
  std::optional<int> exit_status;
  // Set only when Stop() signals a process that still runs. An exit status without this flag
  // therefore means the process ended by itself.
  bool stopping = false;
};

// Spreads the process id over the last three parts of a 127.x.y.z address, so that runs beside
// each other get different servers. The second part stays within 100 to 249 and the last within 1
// to 254. Process id 70000 gives 100 + 1, 17 and 1 + 112, so 127.101.17.113.
std::string RunLoopbackAddress() {
  const int n = static_cast<int>(::getpid());
  return "127." + std::to_string(100 + (n >> 16) % 150) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(1 + (n & 0xFF) % 254);
}

// The three players exist from the start, before the page has said anything. Their names are the
// keys by which the page's events, the figures and the reports find them.
SystemRun::SystemRun(Swarm& swarm, SystemOptions options) : swarm_(swarm), options_(std::move(options)) {
  for (const char* name : {"vesk_hls", "qvl_hls", "qvl_dash"}) {
    PlayerStatus player;
    player.name = name;
    players_.push_back(player);
  }
}

// Also covers a Start() that failed half-way: Stop() skips what was never made and does nothing
// the second time.
SystemRun::~SystemRun() { Stop(); }

// Each failure sets the error and returns false through the comma operator, leaving what already
// runs to Stop(). The checks come first, before any folder is made or process started. True means
// that the page's process was started, not that anything plays yet; that is learned through
// Step().
bool SystemRun::Start(std::string& error) {
  for (const auto& [path, what] : {std::pair{options_.manager_program, "the manager (kestrune)"},
                                   std::pair{options_.streamer_program, "the streamer (halvane)"},
                                   std::pair{options_.agent_program, "the agent (vesklive)"}}) {
    if (path.empty() || !std::filesystem::exists(path)) return error = std::string("no program for ") + what, false;
  }
  // The page's script and one of its packages are looked for, so a missing install shows here and
  // not as a page that dies after the swarm is up.
  if (!std::filesystem::exists(options_.browser_dir / "sessions.mjs") ||
      !std::filesystem::exists(options_.browser_dir / "node_modules" / "dashjs")) {
    return error = "the browser page or its packages are missing in \"" + options_.browser_dir.string() +
                   "\" (scripts/run installs them, as does a test build)",
           false;
  }
  if (!std::filesystem::exists("/usr/bin/chromium")) return error = "chromium is missing (scripts/setup installs it)", false;
  // This port is fixed by the options and cannot be swapped for a free one as the others are, so a
  // taken port ends the start.
  if (!PortFree(options_.vesk_port)) {
    return error = "port " + std::to_string(options_.vesk_port) +
                   " on 127.0.0.1, which the manager's VESK answer names, is taken",
           false;
  }
  dir_ = swarm_.work_dir() / "system";
  const auto install = dir_ / "install";
  const auto manager_dir = dir_ / "manager";
  for (const auto& dir : {install, manager_dir, dir_ / "qvl", dir_ / "xdg" / "runtime", dir_ / "xdg" / "state",
                          dir_ / "xdg" / "config"}) {
    std::filesystem::create_directories(dir);
  }
  // The XDG convention wants the runtime folder open to its owner alone, and programs may refuse
  // one with wider rights.
  std::filesystem::permissions(dir_ / "xdg" / "runtime", std::filesystem::perms::owner_all);

  // The QVL swarm, its server serving its own media at a loopback address of this run
  // and the program the page asks for; the streamer is its guest.
  qvl_address_ = RunLoopbackAddress();
  // A copy, so that the run's own settings below do not change options_, whose churn list
  // QvlFailures() reads later.
  qvl_swarm::QvlSwarmOptions qvl = options_.qvl;
  qvl.server_address = qvl_address_;
  qvl.server_port = kQvlServerPort;
  // The server's channel and the page's --program argument come from the same constant, here as a
  // number and there as text, so they cannot drift apart.
  qvl.channel = std::stoull(kQvlProgram);
  qvl.live_from_first_viewer = true;
  // The imitation's own media, from its first seconds: a broadcaster's channel is served
  // only once it holds 20 s, which the streamer would get as one burst.
  qvl.source = qvl_swarm::SwarmSource::kImitation;
  // A folder chosen by the caller is kept; only an empty one falls back to the run's own.
  if (qvl.work_dir.empty()) qvl.work_dir = dir_ / "qvl";
  qvl_ = std::make_unique<qvl_swarm::QvlSwarm>(qvl);
  qvl_->AdmitGuest(kStreamerAddress);
  // On failure the error already holds the swarm's reason, which is read before the longer text
  // replaces it.
  if (!qvl_->Start(error)) return error = "the QVL swarm: " + error, false;

  // The collector of the hosts' web log and analytics events, with a CA of its own that
  // the hosts' HTTPS session trusts beside the operator's.
  std::filesystem::create_directories(dir_ / "collector-ca");
  collector_ca_ = TestCa::Create(dir_ / "collector-ca", "Collector CA");
  if (!collector_ca_) return error = "the collector's certificate could not be made", false;
  collector_ = std::make_unique<HttpsCollector>(collector_ca_->server());
  if (!collector_->Start()) return error = "the collector could not listen", false;

  // The manager's own folder holds the agents it launches.
  for (const auto& program : {options_.manager_program, options_.streamer_program, options_.agent_program}) {
    // The file names are kept, since the manager is started below by its own name from this
    // folder. Overwriting lets a work folder be used again.
    std::filesystem::copy_file(program, install / program.filename(), std::filesystem::copy_options::overwrite_existing);
  }
  // One working folder for the manager and the agents it launches; each reads the
  // members of deployment.json it knows.
  page_port_ = FreeLoopbackPort();
  manager_port_ = FreeLoopbackPort();
  // The usual port is preferred and a free one is the fallback. The chosen number goes into the
  // deployment, the page's arguments and the hostile targets, so all of them must read
  // streamer_port_ and not the constant.
  streamer_port_ = PortFree(kStreamerPort) ? kStreamerPort : FreeLoopbackPort();
  events_.push_back("Halvane listens on 127.0.0.1:" + std::to_string(streamer_port_) +
                    (streamer_port_ == kStreamerPort ? ", its own port"
                                                     : " (its own port " + std::to_string(kStreamerPort) + " is taken)"));
  page_origin_ = "http://127.0.0.2:" + std::to_string(page_port_);
  const std::string& page_origin = page_origin_;
  // Starts from the deployment that the swarm's agents use; the lines below add or replace members
  // for this run.
  json deployment = swarm_.AgentDeployment();
  if (deployment.is_null()) return error = "config service of the manager's agent", false;
  // Braces round a single string make a JSON array with one member, which keeps this a list.
  deployment["allowed_origins"] = {page_origin};
  deployment["channel_servers"] = {qvl_address_};
  deployment["player_port"] = streamer_port_;
  deployment["web_log_collector"] = collector_->Address();
  const std::filesystem::path bundle = dir_ / "ca-bundle.pem";
  // Joins the swarm's certificates with the collector's in one file. The old "ca_bundle" path has
  // to be read here, before the next line replaces it. The stream is a temporary, so the file is
  // complete and closed when the statement ends.
  std::ofstream(bundle) << ReadText(deployment.value("ca_bundle", "")) << ReadText(collector_ca_->ca_certificate());
  deployment["ca_bundle"] = bundle.string();
  WriteAgentFolder(manager_dir, kManagerAgentUser, options_.vesk_port, FreeLoopbackPort(), deployment, {page_origin});
  // The streamer's engine measures its bandwidth at the QVL server, as the swarm's agents
  // do, so that it may serve them; it connects from the address the swarm knows it by.
  std::ofstream(manager_dir / "qvl_deployment.json")
      << json{{"environments", {{"production", {{"redirect_server", qvl_address_}}}}},
              {"redirect_port", kQvlServerPort},
              {"local_address", kStreamerAddress}}
             .dump();
  // The manager's answer names "<profile>.m3u8"; it is the swarm's playlist.
  std::error_code ignored;
  // The target is relative, so it resolves inside the media folder. The error is dropped, so a
  // link left from an earlier start does not stop this one.
  std::filesystem::create_symlink("index.m3u8", swarm_.media_dir() / "p1.m3u8", ignored);

  // The entry is stored before the start is tried; should that fail, its process stays empty and
  // Stop() passes over it.
  manager_ = std::make_unique<Process>();
  manager_->name = "manager";
  manager_->log = manager_dir / "output.log";
  const auto xdg = dir_ / "xdg";
  // The session name carries the process id and the XDG folders lie under this run's folder.
  // ManagerLaunches() and StreamerReaderGaps() later look for their logs below that same state
  // folder.
  manager_->process = ChildProcess::Start(
      swarm_.TiedCommand({(install / options_.manager_program.filename()).string(),
                          // Ports of the run's own, so that runs beside each other do not meet.
                          "loglevel=" + std::to_string(options_.log_level) + "&s_port=" +
                              std::to_string(FreeLoopbackPort()) + "&r_port=" + std::to_string(FreeLoopbackPort()) +
                              "&a_port=" + std::to_string(manager_port_)},
                         true),
      {"WEX_SESSION=system" + std::to_string(::getpid()), "WEX_UPNP=off", "XDG_RUNTIME_DIR=" + (xdg / "runtime").string(),
       "XDG_STATE_HOME=" + (xdg / "state").string(), "XDG_CONFIG_HOME=" + (xdg / "config").string()},
      manager_->log, manager_dir);
  if (!manager_->process) return error = "the manager could not be started", false;
  httplib::Client manager("127.0.0.1", manager_port_);
  manager.set_connection_timeout(std::chrono::seconds(1));
  // The wait ends on an answer, on the manager's death or after 60 seconds. An HTTP answer of any
  // status counts, as httplib's result is false only when no response came. The second running()
  // check is needed because a dead manager also ends the wait early.
  if (!WaitUntil([&] { return static_cast<bool>(manager.Get("/hls/check")) || !manager_->process->running(); },
                 std::chrono::seconds(60), std::chrono::milliseconds(100)) ||
      !manager_->process->running()) {
    return error = "the manager's web API did not answer (see " + manager_->log.string() + ")", false;
  }

  page_ = std::make_unique<Process>();
  page_->name = "page";
  page_->log = dir_ / "page.log";
  // The page starts last because it asks the manager for sessions, whose web API has answered by
  // now. The two JSON paths lie in the run's folder; WritePageFigures() fills the one given as
  // --figures.
  std::vector<std::string> page_command = {
      "node", (options_.browser_dir / "sessions.mjs").string(), "--manager",
      "http://127.0.0.1:" + std::to_string(manager_port_), "--qvl-player",
      "http://127.0.0.1:" + std::to_string(streamer_port_), "--qvl-server", qvl_address_, "--program", kQvlProgram,
      "--page-port", std::to_string(page_port_), "--start-timeout", std::to_string(options_.start_timeout.count()),
      "--stall-limit", std::to_string(options_.stall_limit.count()), "--out", (dir_ / "page.json").string(),
      "--figures", (dir_ / "page_figures.json").string()};
  if (!options_.screenshot.empty()) {
    page_command.push_back("--screenshot");
    page_command.push_back(options_.screenshot.string());
  }
  if (!options_.chart.empty()) {
    page_command.push_back("--chart");
    page_command.push_back(options_.chart.string());
  }
  // The page's output goes to its log, and those lines are the only way its events reach
  // ReadEvent().
  page_->process = ChildProcess::Start(swarm_.TiedCommand(page_command, true), {}, page_->log, dir_);
  if (!page_->process) return error = "the browser page could not be started", false;
  return true;
}

// Gives null for an unknown name, which callers must check. The pointer goes into players_, which
// is filled in the constructor and does not grow afterwards, so it stays valid.
PlayerStatus* SystemRun::Player(const std::string& name) {
  for (auto& player : players_) {
    if (player.name == name) return &player;
  }
  return nullptr;
}

// Turns one JSON line of the page into player state and readable events. An event that names no
// known player is passed over, except for the kinds that need none: "sample", "error" and "done".
void SystemRun::ReadEvent(const json& event) {
  const std::string kind = event.value("event", "");
  // The type is tested first, since turning a member that is not a string into a name would throw.
  PlayerStatus* player = event.contains("player") && event["player"].is_string() ? Player(event["player"]) : nullptr;
  if (kind == "created" && player) {
    player->state = "created";
    player->url = event.value("url", "");
    events_.push_back("page: " + player->name + " session created, " + player->url);
  } else if (kind == "playing" && player) {
    player->state = "playing";
    // -1 stands for a start-up time that was not given; Lines() then leaves the figure out.
    player->startup_ms = event.value("startup_ms", int64_t{-1});
    // The media clock need not begin at zero, so the first position is kept as the base for time
    // played. A player that starts at 12.5 s and now stands at 20.0 s has played 7.5 s.
    player->first_time = event.value("current_time", 0.0);
    player->current_time = player->first_time;
    events_.push_back("page: " + player->name + " plays, " + std::to_string(player->startup_ms) +
                      " ms after the manager's answer");
  } else if (kind == "sample" && event.contains("players") && event["players"].is_object()) {
    for (auto& [name, sample] : event["players"].items()) {
      PlayerStatus* sampled = Player(name);
      if (sampled == nullptr || !sample.is_object()) continue;
      sampled->current_time = sample.value("current_time", 0.0);
      sampled->stalls = sample.value("stalls", 0);
      sampled->errors = sample.value("errors", 0);
      // Once a player plays, later samples no longer change its state, so Step() and all_played()
      // do not waver when a sample reports something else.
      if (sampled->state != "playing") sampled->state = sample.value("state", sampled->state);
    }
  } else if (kind == "stall" && player) {
    events_.push_back("page: " + player->name + " STALLED " + std::to_string(event.value("seconds", 0.0)) + " s at " +
                      std::to_string(event.value("from_s", 0.0)) + " s");
  } else if (kind == "error") {
    // Cut to 300 characters, so a long error does not flood the event list.
    events_.push_back("page: error " + event.dump().substr(0, 300));
  } else if (kind == "done") {
    // Set even when the event holds no verdicts: it tells that the page came to its end, which
    // lets the QVL agents join and stops a hostile phase from beginning.
    page_done_ = true;
    if (event.contains("players") && event["players"].is_object()) {
      for (auto& [name, verdict] : event["players"].items()) {
        PlayerStatus* judged = Player(name);
        if (judged == nullptr || !verdict.is_object()) continue;
        judged->ok = verdict.value("ok", false);
        // The last sampled counts stay when the verdict leaves them out.
        judged->stalls = verdict.value("stalls", judged->stalls);
        judged->errors = verdict.value("errors", judged->errors);
        judged->reason = verdict.value("reason", "");
      }
    }
  }
}

// Takes only what was added to the log since the last call. With 60 bytes read and 100 now in the
// file, the last 40 are appended to page_partial_. Whole lines are handled and removed, while an
// unfinished line stays until its newline arrives.
void SystemRun::ReadPage() {
  if (!page_) return;
  const std::string text = ReadText(page_->log);
  if (text.size() <= page_read_) return;
  page_partial_ += text.substr(page_read_);
  page_read_ = text.size();
  size_t end;
  while ((end = page_partial_.find('\n')) != std::string::npos) {
    const std::string line = page_partial_.substr(0, end);
    page_partial_.erase(0, end + 1);
    // Parsing with exceptions off gives a discarded value for a line that is not JSON. The page's
    // log may hold other output too, and is_object() below filters it out.
    json event = json::parse(line, nullptr, false);
    if (event.is_object()) ReadEvent(event);
  }
}

// Notes a process's end once: a stored exit status, a child that never started or one still
// running returns at once.
void SystemRun::NoteEnd(Process& process) {
  if (process.exit_status || !process.process || process.process->running()) return;
  // The process has already ended, so a wait of zero only collects its status.
  process.exit_status = process.process->Wait(std::chrono::milliseconds(0));
  if (!process.stopping) {
    events_.push_back(process.name + " ended by itself, " + EndReason(process.exit_status.value_or(-1), process.log));
  }
}

// One turn of the run, meant to be called often. It does nothing before Start() has made the
// page's entry, so qvl_ is set whenever the code below uses it, and nothing after Stop().
void SystemRun::Step() {
  if (stopped_ || !page_) return;
  ReadPage();
  for (Process* process : {manager_.get(), page_.get()}) {
    if (process) NoteEnd(*process);
  }
  // The streamer is the QVL server's first viewer; the QVL agents join once the page's
  // players play, so that their start-up is not the players'.
  const bool playing = std::all_of(players_.begin(), players_.end(), [](const PlayerStatus& player) {
    return player.state == "playing";
  });
  // Waits for the streamer to have been seen at the server, as of the last tally and so up to
  // about a second late. page_done_ stands in for playing, so the agents still join when some
  // player never played.
  if (streamer_.viewer_starts > 0 && (playing || page_done_)) qvl_->Step();
  StepHostile();
  for (const auto& event : qvl_->TakeEvents()) events_.push_back("qvl " + event);
  // Reading all records and figures on each turn would be costly, so they are cached here once a
  // second. The const reports show these copies, not live values.
  if (Clock::now() - last_tally_ >= std::chrono::seconds(1)) {
    last_tally_ = Clock::now();
    manager_agent_ = TallyReports(swarm_.log_service().Records())[kManagerAgentUser];
    qvl_sent_bytes_ = qvl_->server_sent_bytes();
    streamer_ = qvl_->Guest();
    qvl_figures_ = qvl_->Figures();
    qvl_lines_ = qvl_->Lines();
    WritePageFigures();
  }
}

// Counts the launch marks in the manager's logs. The sum covers the whole run, so the hostile
// phase compares it before and after. A log folder that is missing gives an empty iteration and a
// count of 0, as the error is taken instead of thrown.
size_t SystemRun::ManagerLaunches() const {
  size_t launches = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "xdg" / "state" / "orvelvantor" / "log", error)) {
    // rfind() with position 0 matches only at the start of the name, so this is a prefix test.
    if (entry.path().filename().string().rfind("kestrune_", 0) != 0) continue;
    const std::string text = ReadText(entry.path());
    for (size_t at = text.find("hProcess="); at != std::string::npos; at = text.find("hProcess=", at + 1)) ++launches;
  }
  return launches;
}

// Goes through three stages over many calls: it begins the phase once the players play, waits
// until it is done, then lets three seconds pass and counts. hostile_, hostile_ended_ and
// hostile_sessions_ mark how far it has come.
void SystemRun::StepHostile() {
  if (!hostile_) {
    // Once the players play, and not after the page's end.
    if (page_done_ || !all_played(2)) return;
    // The page's own sessions have started by now, so they belong to this base and are not blamed
    // on the foreign creates.
    viewer_starts_before_hostile_ = qvl_->Guest().viewer_starts;
    launches_before_hostile_ = ManagerLaunches();
    hostile_ = std::make_unique<HostilePhase>(HostileTargets{
        manager_port_, streamer_port_, page_origin_,
        // A program of the server's that nobody plays: a session for it would be theirs.
        "prgmid=1002&pprgmid=1002&rprgmid=1002&ip=" + qvl_address_});
    events_.push_back("hostile: foreign creates and slow connections at the manager and Halvane begin");
    return;
  }
  // A count already taken ends the work for good; a phase still under way is left alone.
  if (hostile_sessions_ || !hostile_->done()) return;
  if (!hostile_ended_) hostile_ended_ = Clock::now();
  // What a create would start shows within moments: the launch, then the engine's channel.
  if (Clock::now() - *hostile_ended_ < std::chrono::seconds(3)) return;
  // Adds the new viewer starts and the new launches since the base. With 1 start and 2 launches
  // before, and 1 and 3 after, the result is 1, and anything above 0 is a failure.
  hostile_sessions_ = (qvl_->Guest().viewer_starts - viewer_starts_before_hostile_) +
                      (ManagerLaunches() - launches_before_hostile_);
  events_.push_back(HostileLine());
}

// Ends in one of three ways: not begun, still running or with the count of sessions. Failures()
// and Stop() use the same text.
std::string SystemRun::HostileLine() const {
  if (!hostile_) return "hostile: not begun (the players did not all play)";
  std::string line = "hostile: " + std::to_string(hostile_->creates()) + " foreign creates, " +
                     std::to_string(hostile_->refused()) + " refused, " + std::to_string(hostile_->accepted()) +
                     " accepted, " + std::to_string(hostile_->slow_connections()) + " slow connections";
  return line + (hostile_sessions_ ? "; sessions started by them: " + std::to_string(*hostile_sessions_) : "; running");
}

// Hands the page the share of bytes that came from peers: 30 MB from peers and 10 MB from the
// origin give 0.75. Before any bytes came the share is null, which avoids a division by zero and
// differs from a true share of 0. Both QVL players get the same figure, as one streamer feeds
// them.
void SystemRun::WritePageFigures() const {
  const uint64_t got = manager_agent_.peer_bytes + manager_agent_.origin_bytes;
  const json vesk = {{"agent", std::string(kManagerAgentUser) + ", the manager's VeskLive"},
                     {"peer_share", got == 0 ? json() : json(static_cast<double>(manager_agent_.peer_bytes) /
                                                             static_cast<double>(got))}};
  // The engine inside the streamer tells nothing of its bytes: the server's count of what
  // it sent the streamer and of what the streamer took from peers meanwhile stands in.
  const uint64_t streamer_got = streamer_.server_bytes + streamer_.peer_bytes;
  const json streamer = {{"agent", "Halvane"},
                         {"peer_share", streamer_got == 0 ? json() : json(static_cast<double>(streamer_.peer_bytes) /
                                                                          static_cast<double>(streamer_got))}};
  const auto path = dir_ / "page_figures.json";
  // Whole or not at all: the page may read it at any time.
  std::ofstream(path.string() + ".part") << json{{"vesk_hls", vesk}, {"qvl_hls", streamer}, {"qvl_dash", streamer}}.dump();
  std::error_code ignored;
  // The part file was closed at the end of the statement above. A rename within one folder
  // replaces the old file in a single step, so a reader sees either the old or the new one.
  std::filesystem::rename(path.string() + ".part", path, ignored);
}

// Ends the parts in the reverse of their dependence: the hostile phase, the page, the manager,
// then the QVL swarm. The page goes first, so it can give its verdict while the servers it plays
// from still run.
void SystemRun::Stop() {
  if (stopped_) return;
  // Set at once, so a second call returns early and Step() no longer acts.
  stopped_ = true;
  // Asks with a signal, waits for the grace time, then kills and waits up to ten seconds more.
  auto end = [](Process* process, int signal_number, std::chrono::seconds grace) {
    if (!process || !process->process) return;
    // A process that had already ended is not marked as stopping, so Failures() still reports it
    // even when NoteEnd() had not seen its end.
    if (!process->exit_status && process->process->running()) {
      process->stopping = true;
      process->process->Kill(signal_number);
    }
    // The keeper of a group sweeps what is left a few seconds after the program ended.
    auto status = process->process->Wait(grace);
    if (!status) {
      process->process->Kill(SIGKILL);
      status = process->process->Wait(std::chrono::seconds(10));
    }
    // A status that NoteEnd() stored earlier is kept.
    if (!process->exit_status) process->exit_status = status;
  };
  if (hostile_ && !hostile_sessions_) events_.push_back(HostileLine() + " (cut short by the stop)");
  if (hostile_) hostile_->Stop();
  // SIGINT and a long grace let the page write its results before it goes.
  end(page_.get(), SIGINT, std::chrono::seconds(30));
  // Step() reads nothing more after the stop, so the page's last lines, its "done" event among
  // them, are taken here.
  ReadPage();
  end(manager_.get(), SIGTERM, std::chrono::seconds(40));
  if (qvl_) {
    qvl_->Stop();
    // Final figures, read after the swarm has stopped; the cached ones may be a second old.
    qvl_sent_bytes_ = qvl_->server_sent_bytes();
    streamer_ = qvl_->Guest();
    qvl_figures_ = qvl_->Figures();
    qvl_lines_ = qvl_->Lines();
  }
  // dir_ is empty until Start() has passed its checks, so a run that never got that far does not
  // read the records.
  if (!dir_.empty()) manager_agent_ = TallyReports(swarm_.log_service().Records())[kManagerAgentUser];
}

// Hands over the events and leaves the list empty, so each one is given out once.
std::vector<std::string> SystemRun::TakeEvents() {
  std::vector<std::string> events;
  events.swap(events_);
  return events;
}

// True when each player plays and has moved on by at least this many seconds of media since its
// first position. One player short of that is enough for false.
bool SystemRun::all_played(double seconds) const {
  for (const auto& player : players_) {
    if (player.state != "playing" || player.current_time - player.first_time < seconds) return false;
  }
  return true;
}

// Builds the verdict anew from the present state. While the page still runs without its verdict it
// is listed too, so the result is final only after the page's end or Stop().
std::vector<std::string> SystemRun::Failures() const {
  std::vector<std::string> failures;
  // The page is not in this list, since it may end by itself after its verdict; the check below
  // judges it by page_done_ instead.
  for (const Process* process : {manager_.get()}) {
    if (process && process->exit_status && !process->stopping) failures.push_back(process->name + " ended before the stop");
  }
  if (page_ && !page_done_) failures.push_back("the page ended without its verdict (see " + page_->log.string() + ")");
  for (const auto& player : players_) {
    // No verdict on a player counts as no failure here; the missing verdict is reported once, for
    // the page.
    if (player.ok.value_or(true)) continue;
    std::string why = player.reason;
    // The page's own reason wins. Otherwise the first cause that fits is named: a player that
    // plays with 2 stalls and 1 error gives "2 stalls".
    if (why.empty()) {
      why = player.state != "playing" ? "never played"
            : player.stalls > 0       ? std::to_string(player.stalls) + " stalls"
            : player.errors > 0       ? std::to_string(player.errors) + " errors"
                                      : "playback did not advance";
    }
    failures.push_back("player " + player.name + " failed: " + why);
  }
  if (hostile_ && (hostile_->accepted() > 0 || hostile_sessions_.value_or(0) > 0)) failures.push_back(HostileLine());
  for (auto& failure : QvlFailures()) failures.push_back(std::move(failure));
  for (auto& failure : CollectorFailures()) failures.push_back(std::move(failure));
  return failures;
}

// Sorts the requests received so far into app launches, counted by user agent, and malformed
// records. It parses them afresh on each call, so its figures may be newer than the cached ones.
SystemRun::CollectorFigures SystemRun::Collected() const {
  CollectorFigures figures;
  if (!collector_) return figures;
  for (const CollectedRequest& request : collector_->Received()) {
    // A broken body gives a discarded value and no exception. is_object() must stand before the
    // value() calls in the test below, as those throw on anything that is not an object.
    const json event = json::parse(request.body, nullptr, false);
    // What the hosts send: an app-launch event, posted as JSON to the collector's path.
    const bool launch = request.method == "POST" && request.path == "/track" &&
                        request.Header("Content-Type") == "application/json" && event.is_object() &&
                        event.value("/action/kind"_json_pointer, "") == "AppLaunch" &&
                        event.value("/action/type"_json_pointer, "") == "App" &&
                        event.value("/sdk/type"_json_pointer, "") == "PC" &&
                        !event.value("/common/svcdomain"_json_pointer, "").empty() &&
                        !event.value("/common/access_timestamp"_json_pointer, "").empty() &&
                        !event.value("/user/uuid"_json_pointer, "").empty();
    if (!launch) {
      ++figures.malformed;
      continue;
    }
    ++figures.launches[event.value("/custom_props/user_agent"_json_pointer, "")];
  }
  return figures;
}

// Asks for a launch event only from programs that must have started by now. The manager is always
// expected once there is a collector.
std::vector<std::string> SystemRun::CollectorFailures() const {
  std::vector<std::string> failures;
  if (!collector_) return failures;
  const CollectorFigures figures = Collected();
  if (figures.malformed > 0) failures.push_back("collector: " + std::to_string(figures.malformed) + " records that are no app-launch event");
  // A label never seen counts as 0, without adding it to the map.
  const auto count = [&](const char* label) {
    const auto it = figures.launches.find(label);
    return it == figures.launches.end() ? 0 : it->second;
  };
  if (count("VantorManager") == 0) failures.push_back("collector: no app-launch event of the manager");
  // The streamer and VeskLive start when the page asks for their sessions.
  const PlayerStatus* qvl = nullptr;
  const PlayerStatus* vesk = nullptr;
  for (const auto& player : players_) {
    if (player.name == "qvl_hls") qvl = &player;
    if (player.name == "vesk_hls") vesk = &player;
  }
  // A state other than "creating" shows that the page got further with this player, so its program
  // should have reported. A session never asked for is no fault of the collector's. The DASH
  // player needs no check of its own, as the same streamer serves it.
  if (qvl && qvl->state != "creating" && count("VantorHls") == 0) {
    failures.push_back("collector: no app-launch event of the streamer (Halvane)");
  }
  if (vesk && vesk->state != "creating" && count("LiveVesk") == 0) {
    failures.push_back("collector: no app-launch event of the manager's VESK session");
  }
  return failures;
}

// Judges the agents by the cached figures, so it needs a tally from Step() or Stop() to say
// anything.
std::vector<std::string> SystemRun::QvlFailures() const {
  std::vector<std::string> failures;
  for (const auto& agent : qvl_figures_.agents) {
    const std::string name = "QVL agent " + std::to_string(agent.number);
    // A killed run's reader misses what came while it was dead: only wrong bytes count there.
    if (agent.earlier_payload_wrong) failures.push_back(name + " read a wrong payload in an earlier run");
    // An agent without a run has read nothing that could be judged.
    if (agent.runs == 0) continue;
    // One that was stopped misses what came meanwhile: it is no survivor of its churn.
    const bool stopped = std::any_of(options_.qvl.churn.begin(), options_.qvl.churn.end(), [&](const auto& event) {
      return event.agent == agent.number && event.kind == qvl_swarm::ChurnEvent::Kind::kStop;
    });
    // A stopped agent is excused from gaps, duplicates and sequence errors, but not from wrong
    // bytes, which are checked below for it too.
    if (!stopped && (agent.gaps > 0 || agent.duplicates > 0 || agent.sequence_errors > 0)) {
      failures.push_back(name + " read " + std::to_string(agent.gaps) + " gaps, " + std::to_string(agent.duplicates) +
                         " duplicates, " + std::to_string(agent.sequence_errors) + " sequence errors");
    }
    // payload_ok is optional, and an unset one does not equal false, so an agent without a verdict
    // is not reported.
    if (agent.payload_ok == false) failures.push_back(name + " read a wrong payload: " + agent.payload_problem);
  }
  return failures;
}

// False without a QVL swarm, so a caller that waits on it cannot take a run that never began for a
// finished one.
bool SystemRun::qvl_churn_done() const { return qvl_ && qvl_->all_started() && qvl_->churn_done(); }

// Reads the streamer's logs again on each call and adds up the gap lines. As in ManagerLaunches(),
// a missing folder gives 0.
uint64_t SystemRun::StreamerReaderGaps() const {
  uint64_t gaps = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(dir_ / "xdg" / "state" / "orvelvantor" / "log", error)) {
    if (entry.path().filename().string().rfind("pelohls_", 0) == 0) gaps += CountGaps(ReadText(entry.path()));
  }
  return gaps;
}

std::vector<std::string> SystemRun::Lines() const {
  std::vector<std::string> lines;
  // One buffer serves each formatted line; snprintf() cuts at its size, and emplace_back() copies
  // the text before the next use.
  char line[512];
  const auto& k = manager_agent_;
  // Megabytes are millions of bytes here: 12340000 bytes print as 12.34.
  std::snprintf(line, sizeof line, "%-4s :%-5u  peers %7.2f MB  origin %7.2f MB  late %3llu  (the manager's VeskLive)",
                kManagerAgentUser, options_.vesk_port, static_cast<double>(k.peer_bytes) / 1e6,
                static_cast<double>(k.origin_bytes) / 1e6, static_cast<unsigned long long>(k.direct_buffers));
  lines.emplace_back(line);
  // The engine inside the streamer tells nothing of its bytes: peers and server are the
  // server's count of what it sent the streamer and of what it left to the streamer's peers.
  std::snprintf(line, sizeof line,
                "qvl  :%-5u  peers %7.2f MB  server %7.2f MB  reader gaps %llu  viewer starts %zu  %s  children %d"
                "  server sent %7.2f MB in all  (the manager's Halvane)",
                streamer_port_, static_cast<double>(streamer_.peer_bytes) / 1e6,
                static_cast<double>(streamer_.server_bytes) / 1e6, static_cast<unsigned long long>(StreamerReaderGaps()),
                streamer_.viewer_starts, streamer_.offered ? "parent" : "viewer", streamer_.children,
                static_cast<double>(qvl_sent_bytes_) / 1e6);
  lines.emplace_back(line);
  lines.push_back(HostileLine());
  for (const auto& qvl_line : qvl_lines_) lines.push_back("qvl " + qvl_line);
  if (collector_) {
    const CollectorFigures figures = Collected();
    std::string line_text = "collector: app launches";
    for (const auto& [label, count] : figures.launches) line_text += " " + label + " " + std::to_string(count);
    if (figures.malformed > 0) line_text += ", " + std::to_string(figures.malformed) + " malformed records";
    lines.push_back(line_text);
  }
  for (const auto& player : players_) {
    // A negative start-up time means none was reported, so nothing is printed for it.
    std::string startup = player.startup_ms < 0 ? "" : "  start " + std::to_string(player.startup_ms) + " ms";
    std::snprintf(line, sizeof line, "page %-8s  %-8s  at %6.1f s  stalls %d  errors %d%s", player.name.c_str(),
                  player.state.c_str(), player.current_time, player.stalls, player.errors, startup.c_str());
    lines.emplace_back(line);
  }
  return lines;
}

// Builds the table in a fixed order: the manager's agent, the streamer, then the QVL agents. The
// two hosts also carry the state of the players they feed.
std::vector<ScreenRow> SystemRun::ScreenRows() const {
  // Gives the name, state and seconds played, with stalls and errors added only when there are
  // some. An unknown name gives an empty text.
  const auto player_text = [&](const char* name) {
    for (const auto& player : players_) {
      if (player.name != name) continue;
      char text[160];
      std::snprintf(text, sizeof text, "%s %s %.0f s", player.name.c_str(), player.state.c_str(),
                    player.current_time - player.first_time);
      std::string out = text;
      if (player.stalls > 0) out += " STALLS " + std::to_string(player.stalls);
      if (player.errors > 0) out += " ERRORS " + std::to_string(player.errors);
      return out;
    }
    return std::string();
  };
  std::vector<ScreenRow> rows;
  ScreenRow manager_agent;
  manager_agent.section = "VESK swarm";
  manager_agent.name = std::string(kManagerAgentUser) + " (manager)";
  manager_agent.address = ":" + std::to_string(options_.vesk_port);
  manager_agent.state = "VeskLive";
  manager_agent.peer_bytes = manager_agent_.peer_bytes;
  manager_agent.origin_bytes = manager_agent_.origin_bytes;
  manager_agent.late = manager_agent_.direct_buffers;
  manager_agent.player = player_text("vesk_hls");
  rows.push_back(std::move(manager_agent));
  // The engine inside the streamer tells nothing of its bytes: its shares are the server's
  // count, and its late column is the reader's gaps.
  ScreenRow streamer;
  streamer.section = "QVL swarm";
  streamer.name = "Halvane";
  streamer.address = ":" + std::to_string(streamer_port_);
  streamer.state = (streamer_.offered ? "parent, children " : "viewer, children ") + std::to_string(streamer_.children);
  // With no bytes counted yet, both fields keep their defaults.
  if (streamer_.server_bytes + streamer_.peer_bytes > 0) {
    streamer.peer_bytes = streamer_.peer_bytes;
    streamer.origin_bytes = streamer_.server_bytes;
  }
  streamer.late = StreamerReaderGaps();
  streamer.player = player_text("qvl_hls") + ", " + player_text("qvl_dash");
  rows.push_back(std::move(streamer));
  for (const auto& agent : qvl_figures_.agents) {
    ScreenRow row;
    row.section = "QVL swarm";
    row.name = "qvl " + std::to_string(agent.number);
    row.address = agent.address;
    row.state = qvl_swarm::AgentState(agent);
    if (agent.runs > 1) row.state += " run " + std::to_string(agent.runs);
    // An agent that has not run keeps the defaults in its figures as well.
    if (agent.runs > 0) {
      row.peer_bytes = static_cast<uint64_t>(agent.peer_bytes);
      row.origin_bytes = static_cast<uint64_t>(agent.server_bytes);
      row.late = static_cast<uint64_t>(agent.gaps);
    }
    // Three cases: no verdict yet shows nothing, then same or wrong.
    row.player = !agent.payload_ok ? "" : *agent.payload_ok ? "payload same" : "payload WRONG";
    rows.push_back(std::move(row));
  }
  return rows;
}

// Leaves out players that do not play, so the list can be shorter than three or empty.
std::vector<std::pair<std::string, double>> SystemRun::PlayedSeconds() const {
  std::vector<std::pair<std::string, double>> played;
  for (const auto& player : players_) {
    if (player.state == "playing") played.emplace_back(player.name, player.current_time - player.first_time);
  }
  return played;
}

// The whole state as JSON. Optional values that are unset become null, so a reader can tell "not
// known" from false or 0.
json SystemRun::Report() const {
  json players = json::array();
  for (const auto& player : players_) {
    players.push_back({{"name", player.name},
                       {"state", player.state},
                       {"url", player.url},
                       {"current_time", player.current_time},
                       {"startup_ms", player.startup_ms},
                       {"stalls", player.stalls},
                       {"errors", player.errors},
                       {"ok", player.ok ? json(*player.ok) : json()},
                       {"reason", player.reason}});
  }
  json qvl_agents = json::array();
  for (const auto& agent : qvl_figures_.agents) {
    qvl_agents.push_back({{"number", agent.number},
                          {"address", agent.address},
                          {"runs", agent.runs},
                          {"running", agent.running},
                          {"peer_bytes", agent.peer_bytes},
                          {"server_bytes", agent.server_bytes},
                          {"sent_bytes", agent.sent_bytes},
                          {"parents", agent.parents},
                          {"units", agent.units},
                          {"gaps", agent.gaps},
                          {"duplicates", agent.duplicates},
                          {"payload_ok", agent.payload_ok ? json(*agent.payload_ok) : json()},
                          {"payload_problem", agent.payload_problem},
                          {"earlier_gaps", agent.earlier_gaps},
                          {"earlier_payload_wrong", agent.earlier_payload_wrong}});
  }
  // nlohmann reads a braced list as an object when each element is a pair that begins with a
  // string; an element of another shape would turn the whole list into an array.
  return {{"players", players},
          {"qvl_agents", qvl_agents},
          {"qvl_peer_share", qvl_figures_.peer_share},
          {"streamer", {{"viewer_starts", streamer_.viewer_starts},
                        {"port", streamer_.port},
                        {"offered", streamer_.offered},
                        {"children", streamer_.children},
                        {"server_bytes", streamer_.server_bytes},
                        {"peer_bytes", streamer_.peer_bytes}}},
          {"page_done", page_done_},
          {"hostile", hostile_ ? json{{"creates", hostile_->creates()},
                                      {"refused", hostile_->refused()},
                                      {"accepted", hostile_->accepted()},
                                      {"slow_connections", hostile_->slow_connections()},
                                      {"sessions_started", hostile_sessions_ ? json(*hostile_sessions_) : json()}}
                               : json()},
          {"collector", {{"app_launches", Collected().launches}, {"malformed", Collected().malformed}}},
          {"qvl_server", qvl_address_ + ":" + std::to_string(kQvlServerPort)},
          {"qvl_reader_gaps", StreamerReaderGaps()},
          {"qvl_server_sent_bytes", qvl_sent_bytes_},
          {"manager_port", manager_port_},
          {"manager_agent", {{"peer_bytes", manager_agent_.peer_bytes},
                             {"origin_bytes", manager_agent_.origin_bytes},
                             {"late_segments", manager_agent_.direct_buffers}}},
          {"failures", Failures()}};
}

// Climbs from the given folder until one holds the manager's program, and takes the other paths
// from that root. From /b/testing/swarm it tries that folder, then /b/testing, then /b. The other
// paths are not checked here. If no root is found, the options come back as constructed.
SystemOptions FindSystemPrograms(const std::filesystem::path& from) {
  SystemOptions options;
  // The build tree's root holds the program folders.
  for (auto dir = from; !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "kestrune" / "kestrune")) {
      options.manager_program = dir / "kestrune" / "kestrune";
      options.streamer_program = dir / "halvane" / "halvane";
      options.agent_program = dir / "vesklive" / "vesklive";
      options.qvl.viewer_program = dir / "qvl" / "qvl_viewer_host";
      options.qvl.child_program = dir / "testing" / "swarm" / "swarm_child";
      options.browser_dir = dir / "testing" / "browser";
      break;
    }
    // The parent of "/" is "/" itself, so without this the climb would never end; a relative path
    // ends at the empty one instead.
    if (dir == dir.parent_path()) break;
  }
  return options;
}

}  // namespace testsupport::swarm
