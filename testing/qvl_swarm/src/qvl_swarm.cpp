/*
 * Runs a swarm of viewer host processes on loopback addresses against an in-process server
 * imitation and measures how much of their media came from peers rather than the server. Start
 * prepares the source, the misbehaving peers and the agent records; the agents' processes come
 * later from Step, which the caller repeats or lets RunUntil repeat. Results come back by two
 * roads: the messages the imitation recorded, and the text files the children write. The shared
 * pending_ marks the agent whose viewer start is still awaited, so that one session answer at a
 * time is in play. Stop ends the agents first and the imitation last, because the final checks
 * still ask it what was sent.
 */
#include "testing/qvl_swarm/qvl_swarm.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "channel/channel_info.h"
#include "result_codes.h"
#include "settings/engine_settings.h"
#include "testing/qvl/broadcast_server.h"
#include "testing/qvl/ffmpeg_media.h"
#include "testing/qvl/misbehaving_peer.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/channel_info_block.h"
#include "wire/media_record.h"
#include "wire/peer_list.h"
#include "wire/peer_notify_messages.h"

namespace testsupport::qvl_swarm {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The channel when the options name none: the imitation's own media runs under it, and the
// broadcast server is created with it. channel() is the place to ask for the value in force.
constexpr uint64_t kChannel = 0x0000000100000456ull;
constexpr uint64_t kFirstSession = 0x710001;  // the agents' sessions, one a viewer start
// Long enough for any short run; a longer one still ends when the agents do.
constexpr const char* kHostSeconds = "86400";

// One peer in the list, and in `key`, the list's text that tells whether it changed.
void OfferPeer(::qvl::ListResExBody& list, std::string& key, const std::string& address, uint16_t port, uint64_t id) {
  ::qvl::QVL_PEER_ENTRY_EX entry;
  entry.ipv4 = address;
  entry.port = port;
  entry.id = id;
  list.entries.push_back(entry);
  key += address + ":" + std::to_string(port) + ";";
}

int64_t MsSince(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// Looks for a whole "key=" at the start of a field between semicolons. From "PORT=5000;BWUP=300"
// the key "BWUP" gives 300, while "XPORT=1" does not answer for "PORT". Nothing found gives
// nullopt, which callers keep apart from a zero.
std::optional<long long> NoticeField(const std::string& text, const std::string& key) {
  size_t at = 0;
  // The last field needs no semicolon: its end is then text.size(), so `at` becomes size + 1 and
  // the loop stops. With `<=` a text that ends in a semicolon gets one more, empty field, which
  // matches nothing.
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string field = text.substr(at, end - at);
    if (field.rfind(key + "=", 0) == 0) {
      char* stop = nullptr;
      long long value = std::strtoll(field.c_str() + key.size() + 1, &stop, 10);
      // strtoll leaves `stop` where it began when there are no digits; the field is then passed
      // over and a later one with the same key may still answer.
      if (stop != field.c_str() + key.size() + 1) return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// A key that is absent and a value without digits both give the fallback. Callers pass -1 where a
// zero would be a real reading.
int64_t Number(const std::map<std::string, std::string>& values, const std::string& key, int64_t fallback = 0) {
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  char* end = nullptr;
  long long value = std::strtoll(it->second.c_str(), &end, 10);
  return end == it->second.c_str() ? fallback : value;
}

// --- source ---
using Tallies = testsupport::qvl::BroadcastServer::Tallies;

// The first difference between a host's printed tallies ("<type><units_key>", "<type>_bytes",
// "<type>_hash") and `expected` (what the `side` named in the text had); empty when they agree.
std::string TallyDifference(std::map<std::string, std::string>& values, const std::string& units_key,
                            const Tallies& expected, const std::string& side) {
  // Units are compared before bytes and bytes before the hash, video before audio, so the report
  // names the plainest difference. The units key is "_units" for a viewer ("video_units") and
  // empty for the broadcaster host ("video").
  const std::pair<const char*, const testsupport::qvl::BroadcastServer::Tally*> types[] = {
      {"video", &expected.video}, {"audio", &expected.audio}};
  for (const auto& [name, tally] : types) {
    const std::string type(name);
    // The fallback of -1 keeps a count the host never printed from passing as a tally of zero. The
    // lookups with [] below add an empty entry for a missing key, which is why `values` is not
    // const.
    if (Number(values, type + units_key, -1) != tally->units) {
      return type + " units " + values[type + units_key] + ", " + side + " " + std::to_string(tally->units);
    }
    if (Number(values, type + "_bytes", -1) != tally->bytes) {
      return type + " bytes " + values[type + "_bytes"] + ", " + side + " " + std::to_string(tally->bytes);
    }
    if (values[type + "_hash"] != tally->HashText()) {
      return type + " CRC " + values[type + "_hash"] + ", " + side + " " + tally->HashText();
    }
  }
  return {};
}
// --- end source ---

std::filesystem::path FindUpwards(std::filesystem::path from, const std::filesystem::path& relative) {
  // Tries `from` itself and up to five directories above it. The root is its own parent, which
  // ends the walk early, and a relative path ends it by running out of components. An empty path
  // means not found.
  for (int depth = 0; depth < 6 && !from.empty(); ++depth) {
    if (std::filesystem::exists(from / relative)) return from / relative;
    if (from == from.parent_path()) break;
    from = from.parent_path();
  }
  return {};
}

}  // namespace

// The order of the members matters: they are destroyed from the last to the first, so `broadcast`
// has to stay declared above `imitation`.
struct QvlSwarm::Media {
  // --- source ---
  // Outlives the imitation, whose connection threads serve the caster through it.
  std::unique_ptr<testsupport::qvl::BroadcastServer> broadcast;
  // The channel as its broadcaster declared it, which the viewers are told.
  std::optional<::qvl::wire::OwnedChannelInfo> cast_info;
  // What the server got from the source under [first, last].
  Tallies SourceTallies(int64_t first, int64_t last) const;
  // --- end source ---
  testsupport::qvl::QvlServerImitation imitation{[] {
    // The swarm reads its state back out of the recorded messages: ReadNotices keeps an index into
    // them and ViewerStartsFrom counts them from the beginning. The room for records therefore has
    // to last a whole run.
    testsupport::qvl::QvlServerImitation::Limits limits;
    limits.max_connections = 256;
    limits.max_recorded = 1000000;
    limits.max_recorded_bytes = 256u * 1024 * 1024;
    return limits;
  }()};
  std::shared_ptr<testsupport::qvl::FfmpegMedia> ffmpeg;
};

// One place in the swarm, kept across restarts. The number and address stay fixed, while the
// process, directory, session, port, upload and figures belong to the current run and are set anew
// by StartAgent. `runs` at 0 means it has not been started yet.
struct QvlSwarm::Agent {
  int number = 0;
  std::string address;
  std::filesystem::path dir;
  std::filesystem::path output;
  std::optional<ChildProcess> process;
  uint64_t session = 0;
  int runs = 0;
  // Set while the process is held by SIGSTOP. It still exists then, so `ended` stays false, but it
  // is not offered as a parent.
  bool stopped = false;
  bool ended = false;  // the current run ended (killed or by itself)
  Clock::time_point first_start{};
  Clock::time_point started{};
  // 0 until a notice from the current run names the listener; the offers and the floods wait for
  // it.
  uint16_t port = 0;
  bool upload = false;  // announced upload to offer
  size_t viewer_starts_before = 0;  // from its address, before the current run
  AgentFigures figures;
};

// --- misbehaving peers ---

namespace {

constexpr int kFirstMisbehavingAddress = 220;  // 127.0.0.220 on, above every agent's
constexpr int kMaxMisbehaving = 30;
// Peer k uses this plus k, both as its own session and as its id in the peer list. The range lies
// below kFirstSession, from which the agents' sessions count upwards, so the two do not meet.
constexpr int64_t kMisbehavingSession = 0x4D0000;
constexpr const char* kFloodConcurrent = "24";
// Used twice: as the total each flood process is given, and as the number of closed connections at
// which that flood counts as done.
constexpr int64_t kFloodTotal = 96;
// A parent fills its history from the server's before it listens (well under a minute).
constexpr auto kMisbehavingReadyLimit = std::chrono::seconds(150);

// The added commas make only whole items match: "1" is not in "11,12", because ",1," does not
// occur in ",11,12,".
bool InList(const std::string& list, const std::string& item) {
  return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

// Reads the file from the top at each call, so it can be polled while a child is still writing. A
// file that cannot be opened looks the same as one without such a line.
std::string FirstLineStarting(const std::filesystem::path& file, const std::string& prefix) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return {};
}

}  // namespace

// Takes two shapes. A parent has one `process`, started by StartMisbehaving; a flood leaves that
// empty and fills `floods` as agents become reachable. A non-empty figures.problem on a parent
// means it has been given up, and nothing waits for it any longer.
struct QvlSwarm::Misbehaver {
  // The agent and run together identify a flood, so a restarted agent is flooded again.
  struct Flood {
    int agent = 0;
    int run = 0;
    std::filesystem::path output;
    std::optional<ChildProcess> process;
  };
  std::string kind;
  std::string address;
  std::filesystem::path output;
  std::optional<ChildProcess> process;  // a parent
  uint16_t port = 0;
  Clock::time_point started{};
  std::vector<Flood> floods;  // a flood: one process per agent run
  MisbehavingFigures figures;
  bool flood() const { return kind == "flood"; }
};

std::vector<std::string> MisbehavingLines(const SwarmFigures& figures) {
  std::vector<std::string> lines;
  for (const MisbehavingFigures& peer : figures.misbehaving) {
    char line[512];
    if (peer.kind == "flood") {
      std::snprintf(line, sizeof line, "misbehaving %-14s %-21s agents %d  opened %lld  closed %lld  answered %lld%s%s",
                    peer.kind.c_str(), peer.address.c_str(), peer.flooded_agents, static_cast<long long>(peer.opened),
                    static_cast<long long>(peer.closed), static_cast<long long>(peer.answered),
                    peer.problem.empty() ? "" : "  ", peer.problem.c_str());
    } else {
      // A negative first_drop_at_ms means no drop was seen and prints "-"; 12345 prints "12 s", as
      // the division cuts off the rest. The temporary string behind that c_str() lives until
      // snprintf returns. A text too long for the buffer is cut, not overrun.
      std::snprintf(line, sizeof line,
                    "misbehaving %-14s %-21s %s  agents %s  services %lld  misbehaved %lld  dropped %lld"
                    "  first drop %s  drop ms %s%s%s",
                    peer.kind.c_str(), peer.address.c_str(), peer.ready ? "ready" : "not ready",
                    peer.agents.empty() ? "-" : peer.agents.c_str(), static_cast<long long>(peer.services),
                    static_cast<long long>(peer.misbehaved), static_cast<long long>(peer.dropped),
                    peer.first_drop_at_ms < 0 ? "-" : (std::to_string(peer.first_drop_at_ms / 1000) + " s").c_str(),
                    peer.drop_ms.empty() ? "-" : peer.drop_ms.c_str(), peer.problem.empty() ? "" : "  ",
                    peer.problem.c_str());
    }
    lines.emplace_back(line);
  }
  return lines;
}

// Has to follow StartSource, because the peers' arguments carry the imitation's address and port
// and the channel. Called before any agent starts, so that the parents get time to fill up.
bool QvlSwarm::StartMisbehaving(std::string& error) {
  // Without misbehaving peers service_host_ stays null, and that also turns off the per-unit
  // check: StartAgent then asks for no units file and ReadProgress does not call CheckUnits.
  if (options_.misbehaving.empty()) return true;
  // Lying payloads are caught by the records' CRCs, and the caster writes none.
  if (options_.source != SwarmSource::kImitation) {
    return error = "misbehaving peers need the imitation's media (its records carry CRCs)", false;
  }
  if (static_cast<int>(options_.misbehaving.size()) > kMaxMisbehaving) {
    // The 30 in this text is kMaxMisbehaving written out; the two have to change together.
    return error = "at most 30 misbehaving peers", false;
  }
  if (options_.misbehaving_program.empty() || !std::filesystem::exists(options_.misbehaving_program)) {
    return error = "no misbehaving peer program (qvl_misbehaving_peer)", false;
  }
  // All names are checked before the first process starts, so an unknown one leaves nothing
  // running.
  for (const std::string& kind : options_.misbehaving) {
    if (kind != "flood" && !testsupport::qvl::MisbehaviourFromName(kind)) {
      return error = "unknown misbehaving kind " + kind, false;
    }
  }
  // The agents check every record's CRC, as a deployment that turns the check on does:
  // their service parameters carry the P2P mode with that bit.
  service_host_ = std::make_unique<testsupport::qvl::QvlHttpImitation>();
  if (!service_host_->Start("127.0.0.1")) return error = "the service parameter host could not listen", false;
  const uint32_t mode = ::qvl::kDefaultP2PMode | ::qvl::kP2PModeMediaCrc;
  // The reply has to be in place before an agent asks for it. Agents learn of this host through
  // the "api=" argument that StartAgent adds.
  service_host_->SetReply(testsupport::qvl::kSystemAllPath,
                          {200, "{\"data\":{\"p2p_mode\":" + std::to_string(mode) + "}}", "application/json"});
  for (size_t k = 0; k < options_.misbehaving.size(); ++k) {
    auto peer = std::make_unique<Misbehaver>();
    peer->kind = options_.misbehaving[k];
    peer->address = "127.0.0." + std::to_string(kFirstMisbehavingAddress + static_cast<int>(k));
    peer->figures.kind = peer->kind;
    peer->figures.address = peer->address;
    // The position in the list is part of the name, so two peers of the same kind do not share a
    // directory or an output file.
    const std::filesystem::path dir = work_ / ("misbehaving" + std::to_string(k + 1) + "-" + peer->kind);
    std::filesystem::create_directories(dir);
    peer->output = dir / "peer.out";
    // A flood needs an agent's listener as its target, and none is known yet; WatchMisbehaving
    // starts those processes later.
    if (!peer->flood()) {
      std::vector<std::string> argv = {options_.misbehaving_program.string(),
                                       peer->kind,
                                       peer->address,
                                       media_->imitation.address(),
                                       std::to_string(media_->imitation.port()),
                                       std::to_string(channel()),
                                       "session=" + std::to_string(kMisbehavingSession + static_cast<int64_t>(k)),
                                       "report=1"};
      if (!options_.child_program.empty()) {
        // The child program goes in front with this process's id, and the real command follows as
        // its arguments.
        argv.insert(argv.begin(), {options_.child_program.string(), std::to_string(getpid())});
      }
      peer->process = ChildProcess::Start(argv, {}, peer->output, dir);
      peer->started = Clock::now();
      // A parent that fails to start does not fail the swarm. The problem noted here makes
      // MisbehavingReady pass it over, which also keeps that method from using the empty
      // `process`.
      if (!peer->process) peer->figures.problem = "could not be started";
      events_.push_back("misbehaving " + peer->kind + " on " + peer->address +
                        (peer->process ? " started" : ": could not be started"));
    }
    misbehavers_.push_back(std::move(peer));
  }
  return true;
}

// Step starts no further agent until this is true, which takes every parent to be either ready or
// given up. It stops at the first one still undecided and looks again at the next step.
bool QvlSwarm::MisbehavingReady() {
  for (auto& peer : misbehavers_) {
    if (peer->flood() || peer->figures.ready || !peer->figures.problem.empty()) continue;
    const std::string ready = FirstLineStarting(peer->output, "ready ");
    const size_t colon = ready.rfind(':');
    if (colon != std::string::npos) {
      peer->port = static_cast<uint16_t>(std::strtoul(ready.c_str() + colon + 1, nullptr, 10));
      peer->figures.ready = peer->port != 0;
      peer->figures.address = peer->address + ":" + std::to_string(peer->port);
      events_.push_back("misbehaving " + peer->kind + " ready on " + peer->figures.address);
      continue;
    }
    // Two ways to give up: the process has gone, or the limit has passed. The last non-empty line
    // of its output is kept as the likely reason.
    if (!peer->process->running() || Clock::now() - peer->started > kMisbehavingReadyLimit) {
      std::ifstream in(peer->output);
      std::string line, last;
      while (std::getline(in, line)) {
        if (!line.empty()) last = line;
      }
      peer->figures.problem = "never ready" + (last.empty() ? std::string() : ": " + last);
      events_.push_back("misbehaving " + peer->kind + " " + peer->figures.problem);
      continue;
    }
    return false;
  }
  return true;
}

// A parent that dies drops out of the next list by itself, as its process is asked each time. The
// id is the session the process was given in its "session=" argument.
void QvlSwarm::AddMisbehavingParents(::qvl::ListResExBody& list, std::string& key) {
  for (size_t k = 0; k < misbehavers_.size(); ++k) {
    Misbehaver& peer = *misbehavers_[k];
    if (peer.flood() || !peer.figures.ready || !peer.process || !peer.process->running()) continue;
    OfferPeer(list, key, peer.address, peer.port, static_cast<uint64_t>(kMisbehavingSession) + k);
  }
}

// Called about once a second by Step, and a last time by StopMisbehaving. No new flood starts in
// that last call, because Stop has ended the agents by then.
void QvlSwarm::WatchMisbehaving() {
  for (auto& peer_ptr : misbehavers_) {
    Misbehaver& peer = *peer_ptr;
    MisbehavingFigures& figures = peer.figures;
    if (peer.flood()) {
      // Every agent run whose listener is known gets a flood of its own.
      for (const auto& agent : agents_) {
        if (agent->ended || agent->stopped || agent->port == 0) continue;
        const bool flooded = std::any_of(peer.floods.begin(), peer.floods.end(), [&](const Misbehaver::Flood& flood) {
          return flood.agent == agent->number && flood.run == agent->runs;
        });
        if (flooded) continue;
        Misbehaver::Flood flood{agent->number, agent->runs, {}, {}};
        flood.output = peer.output.parent_path() /
                       ("agent" + std::to_string(agent->number) + "-run" + std::to_string(agent->runs) + ".out");
        std::vector<std::string> argv = {options_.misbehaving_program.string(),
                                         "flood",
                                         peer.address,
                                         media_->imitation.address(),
                                         std::to_string(media_->imitation.port()),
                                         std::to_string(channel()),
                                         "target=" + agent->address + ":" + std::to_string(agent->port),
                                         std::string("concurrent=") + kFloodConcurrent,
                                         "total=" + std::to_string(kFloodTotal),
                                         "report=1"};
        if (!options_.child_program.empty()) {
          argv.insert(argv.begin(), {options_.child_program.string(), std::to_string(getpid())});
        }
        flood.process = ChildProcess::Start(argv, {}, flood.output, peer.output.parent_path());
        events_.push_back("misbehaving flood from " + peer.address + " at agent " + std::to_string(agent->number) +
                          (flood.process ? "" : ": could not be started"));
        // Stored even when the process could not be started; otherwise the same run would be tried
        // again at every call.
        peer.floods.push_back(std::move(flood));
      }
      figures.flooded_agents = static_cast<int>(peer.floods.size());
      // The files hold running totals, so the sums start from zero each time; adding to the old
      // ones would count everything again.
      figures.opened = figures.closed = figures.answered = 0;
      // Starts as false when there is no flood yet, and each flood then has to have closed all its
      // connections to keep it true. One still at 95 of 96 makes the whole peer unfinished.
      figures.flood_done = !peer.floods.empty();
      for (const Misbehaver::Flood& flood : peer.floods) {
        std::map<std::string, std::string> values = qvl_swarm::ReadProgress(flood.output);
        figures.opened += Number(values, "opened");
        figures.closed += Number(values, "closed");
        figures.answered += Number(values, "answered");
        figures.flood_done = figures.flood_done && Number(values, "closed") >= kFloodTotal;
      }
      continue;
    }
    if (!figures.ready) continue;
    std::map<std::string, std::string> values = qvl_swarm::ReadProgress(peer.output);
    figures.services = Number(values, "services");
    figures.misbehaved = Number(values, "misbehaved");
    const int64_t dropped = Number(values, "dropped");
    // This is when the swarm noticed the first drop, not when it happened, so it can lag by about
    // the second between two readings. Later drops do not move it.
    if (dropped > 0 && figures.first_drop_at_ms < 0) figures.first_drop_at_ms = elapsed().count();
    figures.dropped = dropped;
    figures.drop_ms = values["drop_ms"];
    for (const auto& agent : agents_) {
      const std::string number = std::to_string(agent->number);
      // Numbers are added and not taken away: an agent that once reported this peer as a parent
      // stays listed after it has left.
      if (InList(agent->figures.parents, figures.address) && !InList(figures.agents, number)) {
        figures.agents += (figures.agents.empty() ? "" : ",") + number;
      }
    }
  }
}

void QvlSwarm::StopMisbehaving() {
  std::vector<ChildProcess*> processes;
  for (auto& peer : misbehavers_) {
    if (peer->process) processes.push_back(&*peer->process);
    for (auto& flood : peer->floods) {
      if (flood.process) processes.push_back(&*flood.process);
    }
  }
  // The pointers lead into misbehavers_ and the flood vectors, so neither may grow until this call
  // returns; WatchMisbehaving, which can add floods, comes after it.
  EndAll(processes, 10s);
  // Their last words carry the final figures.
  WatchMisbehaving();
  if (service_host_) service_host_->Stop();
}

struct QvlSwarm::UnitCheck {
  std::streamoff read = 0;  // bytes of the units file taken so far (whole lines)
  int64_t checked = 0;
  std::string wrong;        // the first unit that is not the server's
};

// Checks unit by unit what the agent wrote to units.txt against what the imitation recorded as
// sent. Progress is kept per file path, and each run has a directory of its own, so a restart
// begins a fresh check. After the first wrong unit no more lines are read.
void QvlSwarm::CheckUnits(Agent& agent) {
  auto& slot = unit_checks_[agent.dir / "units.txt"];
  if (!slot) slot = std::make_unique<UnitCheck>();
  UnitCheck& check = *slot;
  std::ifstream in(agent.dir / "units.txt");
  // Goes on where the last call stopped, so a long run does not read its whole file again every
  // second.
  in.seekg(check.read);
  for (std::string line; check.wrong.empty() && std::getline(in, line);) {
    // getline sets eof when it reaches the end without a newline. `read` has not moved on yet, so
    // the next call takes this line again from its start, complete by then.
    if (in.eof()) break;  // a line still being written
    // The 1 is for the newline, which getline removes from the line.
    check.read += static_cast<std::streamoff>(line.size() + 1);
    long long sequence = 0;
    unsigned length = 0;
    unsigned long crc = 0;
    // A line holds the sequence and the payload length in decimal and the CRC in hexadecimal.
    // Fewer than three values read ends the check for this run.
    if (std::sscanf(line.c_str(), "%lld %u %lx", &sequence, &length, &crc) != 3) {
      check.wrong = "unreadable unit line \"" + line.substr(0, 60) + "\"";
      break;
    }
    auto sent = media_->imitation.Sent(sequence);
    if (!sent) {
      check.wrong = "sequence " + std::to_string(sequence) + " was never sent";
    } else if (sent->payload_length != length || sent->payload_crc != crc) {
      check.wrong = "sequence " + std::to_string(sequence) + " is not the server's payload";
    }
    ++check.checked;
  }
  AgentFigures& figures = agent.figures;
  figures.units_checked = check.checked;
  // Runs after CheckPayload and has the last word. A wrong unit makes the verdict false even where
  // the totals agreed. The second branch asks whether payload_ok is unset, not whether it is
  // false, so a mismatch found in the totals stands.
  if (!check.wrong.empty()) {
    figures.payload_ok = false;
    figures.payload_problem = check.wrong;
  } else if (check.checked > 0 && !figures.payload_ok) {
    // Past a gap the totals cannot match; each unit read is the server's all the same.
    figures.payload_ok = true;
    figures.payload_problem = "each of " + std::to_string(check.checked) + " units checked, " +
                              std::to_string(figures.gaps) + " missing";
  }
}

// --- end of misbehaving peers ---
// --- system run ---
struct QvlSwarm::GuestViewer {
  std::string address;
  uint64_t session = 0x71FF01;  // apart from every agent's (kFirstSession on)
  bool answered = false;        // the imitation's viewer-start answer is its session now
  uint16_t port = 0;
  bool upload = false;
  // The outcome of the latest GuestOffer, kept so that the const Guest() can report it.
  bool offered = false;
};
// --- end system run ---

QvlSwarm::QvlSwarm(QvlSwarmOptions options) : options_(std::move(options)) {}

// Stop returns at once when it has already run, so an earlier call by the owner does no harm.
QvlSwarm::~QvlSwarm() { Stop(); }

// The source comes first, because the guest's answer and the misbehaving peers need the server and
// its channel. After a false return the processes already started are still held here, and Stop or
// the destructor ends them.
bool QvlSwarm::Start(std::string& error) {
  if (options_.agents < 0 || options_.agents > 200) return error = "0 to 200 agents", false;
  if (options_.viewer_program.empty() || !std::filesystem::exists(options_.viewer_program)) {
    return error = "no viewer host program (qvl_viewer_host)", false;
  }
  if (options_.work_dir.empty()) {
    scratch_ = std::make_unique<TempDir>("qvl-swarm");
    work_ = scratch_->path();
  } else {
    // The paths below work_ are handed to other processes, so they are made independent of the
    // current directory.
    work_ = std::filesystem::absolute(options_.work_dir);
    std::filesystem::create_directories(work_);
  }
  media_ = std::make_unique<Media>();
  if (!StartSource(error)) return false;
  AnswerGuest();  // --- system run ---
  if (!StartMisbehaving(error)) return false;
  for (int i = 0; i < options_.agents; ++i) {
    auto agent = std::make_unique<Agent>();
    agent->number = i + 1;
    agent->address = "127.0.0." + std::to_string(10 + i);
    agent->figures.number = agent->number;
    agent->figures.address = agent->address;
    agents_.push_back(std::move(agent));
  }
  churn_ = std::make_unique<ChurnSchedule>(options_.churn, options_.agents);
  // Set last, so that the time spent waiting for the broadcaster's media does not count in
  // elapsed().
  started_ = Clock::now();
  return true;
}

size_t QvlSwarm::ViewerStartsFrom(const std::string& address) const {
  size_t count = 0;
  for (const auto& message : media_->imitation.Messages(::qvl::QvlMsg::QVL_VIEWER_START_EX)) {
    if (message.peer.rfind(address + ":", 0) == 0) ++count;
  }
  return count;
}

// Used for first starts by Step and for restarts by ApplyChurn, both only while pending_ is null.
// The session answer has to be set before the process starts, and a second newcomer in between
// would be given this agent's session.
void QvlSwarm::StartAgent(Agent& agent) {
  // A restarted agent's earlier runs keep counting against it.
  AgentFigures earlier = agent.figures;
  // Two gaps in run 1 and three in run 2 make earlier_gaps 5 when run 3 starts. These sums are
  // copied back after the figures are cleared below.
  earlier.earlier_gaps += earlier.gaps;
  earlier.earlier_duplicates += earlier.duplicates;
  // payload_ok may be unset; comparing with false counts only a proven mismatch, not a run that
  // was never checked.
  earlier.earlier_payload_wrong = earlier.earlier_payload_wrong || earlier.payload_ok == false;
  // Taken before the process exists, so that its own viewer start is sure to raise the count.
  // ReadNotices clears pending_ on that rise.
  agent.viewer_starts_before = ViewerStartsFrom(agent.address);
  ++agent.runs;
  agent.dir = work_ / ("agent" + std::to_string(agent.number)) / ("run" + std::to_string(agent.runs));
  std::filesystem::create_directories(agent.dir);
  agent.output = agent.dir / "host.out";
  // A channel server numbers its viewers as they come, so that consecutive newcomers'
  // sessions differ in parity, which decides which relays its push modulus moves on.
  agent.session = kFirstSession + sessions_given_++;
  // The channel server gives each newcomer its own session and its own public address.
  QVL_CHANNEL_INFO description{};
  description.fps = 25;
  description.qV = 800;
  description.qA = 64;
  // When the broadcaster declared its channel, its description replaces the three defaults above
  // as a whole.
  if (media_->cast_info) description = media_->cast_info->get();  // --- source ---
  if (!media_->imitation.SetSessionAnswer(agent.session, agent.address, options_.substreams, description)) {
    events_.push_back("agent " + std::to_string(agent.number) + ": no channel information");
    return;
  }
  // The answer just set took the place of the guest's. AnswerGuest sets that one again once this
  // agent is no longer pending.
  if (guest_) guest_->answered = false;  // --- system run ---
  std::vector<std::string> argv = {options_.viewer_program.string(),
                                   agent.dir.string(),
                                   media_->imitation.address(),
                                   std::to_string(media_->imitation.port()),
                                   std::to_string(channel()),  // --- system run ---
                                   kHostSeconds,
                                   agent.address,
                                   "measure",
                                   "report=" + std::to_string(options_.report_every.count())};
  // The units file is written only at this request, and CheckUnits is what reads it.
  if (service_host_) {
    argv.insert(argv.end(), {"api=" + service_host_->host(), "units=" + (agent.dir / "units.txt").string()});
  }
  // The options are keyed by agent number, which starts at 1, and apply to every run of that
  // agent.
  if (auto extra = options_.agent_options.find(agent.number); extra != options_.agent_options.end()) {
    argv.insert(argv.end(), extra->second.begin(), extra->second.end());
  }
  if (!options_.child_program.empty()) {
    argv.insert(argv.begin(), {options_.child_program.string(), std::to_string(getpid())});
  }
  agent.process = ChildProcess::Start(argv, {}, agent.output, agent.dir);
  agent.started = Clock::now();
  // Kept from the first run only: the parent_hold in Step counts from it, so a restart of the
  // first agent does not delay the others again.
  if (agent.runs == 1) agent.first_start = agent.started;
  churn_->Started(agent.number, agent.started);
  agent.ended = !agent.process.has_value();
  agent.stopped = false;
  agent.port = 0;
  agent.upload = false;
  // Clears what belongs to the old run, so that its bytes and verdict are not shown for the new
  // one. The identity and the earlier sums are put back next.
  agent.figures = AgentFigures{};
  agent.figures.number = agent.number;
  agent.figures.address = agent.address;
  agent.figures.runs = agent.runs;
  agent.figures.session = agent.session;
  agent.figures.earlier_gaps = earlier.earlier_gaps;
  agent.figures.earlier_duplicates = earlier.earlier_duplicates;
  agent.figures.earlier_payload_wrong = earlier.earlier_payload_wrong;
  agent.figures.dir = agent.dir;
  agent.figures.started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(agent.started - started_).count();
  // Only a process that really started can send a viewer start; after a failure the next agent
  // need not wait.
  pending_ = agent.process ? &agent : nullptr;
  last_start_ = Clock::now();
  events_.push_back("agent " + std::to_string(agent.number) + " started on " + agent.address +
                    (agent.runs > 1 ? " (run " + std::to_string(agent.runs) + ")" : "") +
                    (agent.process ? "" : ": could not be started"));
}

// Does nothing for an agent without a process or with its run already ended, so it can be called
// for every agent.
void QvlSwarm::EndRun(Agent& agent, int signal_number) {
  if (!agent.process || agent.ended) return;
  // A process held by SIGSTOP does not act on SIGTERM until it is continued.
  if (agent.stopped) agent.process->Kill(SIGCONT);
  agent.process->Kill(signal_number);
  // SIGTERM gives the host 30 seconds to write its last figures and leave; after that it is
  // killed.
  if (signal_number == SIGTERM && !agent.process->Wait(30s)) agent.process->Kill(SIGKILL);
  agent.process->Wait(10s);
  ReadProgress(agent);
  agent.ended = true;
  agent.stopped = false;
  if (pending_ == &agent) pending_ = nullptr;
}

// Stop and continue steps may both be due, so the schedule is asked until it has nothing left. A
// kill or a restart ends the turn, and whatever follows it waits for the next Step.
void QvlSwarm::ApplyChurn() {
  for (auto& agent_ptr : agents_) {
    Agent& agent = *agent_ptr;
    for (;;) {
      // One agent starts at a time.
      const ChurnSchedule::Due due = churn_->Next(agent.number, Clock::now(), !agent.ended, pending_ == nullptr);
      if (due.step == ChurnSchedule::Step::kNone) break;
      if (due.step == ChurnSchedule::Step::kRestart) {
        StartAgent(agent);
        break;
      }
      if (due.step == ChurnSchedule::Step::kKill) {
        EndRun(agent, SIGKILL);
        events_.push_back("agent " + std::to_string(agent.number) + " killed (SIGKILL)");
        break;
      }
      const bool stop = due.step == ChurnSchedule::Step::kStop;
      agent.process->Kill(stop ? SIGSTOP : SIGCONT);
      agent.stopped = stop;
      events_.push_back("agent " + std::to_string(agent.number) +
                        (stop ? " stopped (SIGSTOP)" : " continued (SIGCONT)"));
    }
  }
}

// notices_read_ remembers how far the recorded list has been handled, so each notice is applied
// once.
void QvlSwarm::ReadNotices() {
  auto notices = media_->imitation.Messages(::qvl::QvlMsg::QVL_PEER_NOTIFY_EX);
  for (; notices_read_ < notices.size(); ++notices_read_) {
    const auto& message = notices[notices_read_];
    const auto* notice = std::get_if<::qvl::PeerNotifyExBody>(&message.message);
    if (notice == nullptr) continue;
    for (auto& agent : agents_) {
      // An ended agent is skipped, so that a late notice from a killed run does not bring back the
      // port of a listener that has gone.
      if (message.peer.rfind(agent->address + ":", 0) != 0 || agent->ended) continue;
      // Only 1 to 65535 is taken; anything else leaves the known port as it is. `upload`, once
      // set, stays until the next start.
      if (auto port = NoticeField(notice->text, "PORT"); port && *port > 0 && *port < 65536) {
        agent->port = static_cast<uint16_t>(*port);
      }
      if (auto up = NoticeField(notice->text, "BWUP"); up && *up > 0) agent->upload = true;
    }
    NoteGuestNotice(message.peer, notice->text);  // --- system run ---
  }
  // Its answer was taken: the next newcomer may get its own.
  if (pending_ != nullptr && ViewerStartsFrom(pending_->address) > pending_->viewer_starts_before) pending_ = nullptr;
  // An agent that never asks (a failed start) does not hold the others back for long.
  if (pending_ != nullptr && MsSince(pending_->started) > 90000) pending_ = nullptr;
  // Has to come after the two checks above, as AnswerGuest does nothing while an agent is pending.
  AnswerGuest();  // --- system run ---
}

void QvlSwarm::OfferPeers() {
  ::qvl::ListResExBody list;
  if (options_.quick_join) list.list_attributes = ::qvl::ListResExBody::kAttrNoCandidateWait;
  std::string key;
  for (auto& agent : agents_) {
    // As a channel server lists every viewer that told it a port and an upload: whether
    // one holds enough to serve is the newcomer's own test.
    const bool offer = !agent->ended && !agent->stopped && agent->port != 0 && agent->upload;
    // Also what makes AgentState call a running agent "parent".
    agent->figures.offered = offer;
    if (!offer) continue;
    OfferPeer(list, key, agent->address, agent->port, agent->session);
  }
  AddMisbehavingParents(list, key);
  // --- system run ---
  if (auto guest = GuestOffer()) OfferPeer(list, key, guest->address, guest->port, guest->session);
  // --- end system run ---
  // The first list is set even when empty: it carries the list's attributes.
  if (key != offered_) {
    // The key lists the agents in order, then the misbehaving parents, then the guest, so an
    // unchanged set gives the same text and the server is not given the same list twice.
    offered_ = key;
    media_->imitation.SetPeerList(list);
    events_.push_back("peer list: " + (key.empty() ? std::string("(empty)") : key));
  }
}

// Understands two kinds of line: "progress a=1 b=2" and a bare "a=1" without spaces. Later lines
// overwrite earlier ones, so the map holds the latest value of each key. A missing file gives an
// empty map.
std::map<std::string, std::string> ReadProgress(const std::filesystem::path& output) {
  std::map<std::string, std::string> values;
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("progress ", 0) == 0) {
      std::istringstream fields(line.substr(9));
      for (std::string field; fields >> field;) {
        size_t equals = field.find('=');
        // Splits at the first equals sign, so a value may contain others.
        if (equals != std::string::npos) values[field.substr(0, equals)] = field.substr(equals + 1);
      }
    } else if (size_t equals = line.find('='); equals != std::string::npos && line.find(' ') == std::string::npos) {
      values[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return values;
}

// Compares the agent's totals with the source's over the stretch of sequences it received. This
// works only for a run without gaps, which the caller makes sure of.
void QvlSwarm::CheckPayload(Agent& agent, std::map<std::string, std::string>& values) {
  AgentFigures& figures = agent.figures;
  const int64_t video_units = Number(values, "video_units"), audio_units = Number(values, "audio_units");
  // Before the first unit there is nothing to judge, and payload_ok stays unset.
  if (video_units + audio_units == 0) return;
  // Video and audio share one numbering, so the stretch runs from the smaller first to the larger
  // last: video 10..50 and audio 12..53 give 10..53. A type without units is left out, or its 0
  // would pull `first` down.
  int64_t first = INT64_MAX, last = 0;
  if (video_units > 0) {
    first = std::min(first, Number(values, "video_first_sequence"));
    last = std::max(last, Number(values, "video_last_sequence"));
  }
  if (audio_units > 0) {
    first = std::min(first, Number(values, "audio_first_sequence"));
    last = std::max(last, Number(values, "audio_last_sequence"));
  }
  figures.first_sequence = first;
  figures.last_sequence = last;
  const Tallies expected = media_->SourceTallies(first, last);
  std::string problem;
  if (expected.missing) {
    problem = "sequence " + std::to_string(*expected.missing) + " was never sent";
  } else if (problem = TallyDifference(values, "_units", expected, "sent"); !problem.empty()) {
    problem += " over sequences " + std::to_string(first) + ".." + std::to_string(last);
  }
  figures.payload_ok = problem.empty();
  figures.payload_problem = problem;
}

// Refreshes the figures from the run's output file. While the host has printed nothing, only the
// state fields change.
void QvlSwarm::ReadProgress(Agent& agent) {
  if (agent.runs == 0) return;
  std::map<std::string, std::string> values = qvl_swarm::ReadProgress(agent.output);
  AgentFigures& figures = agent.figures;
  figures.runs = agent.runs;
  figures.running = !agent.ended;
  figures.stopped = agent.stopped;
  figures.port = agent.port;
  if (values.empty()) return;
  // -1 stands for no first unit yet, since 0 ms would be a real time.
  figures.first_unit_ms = Number(values, "first_unit_ms", -1);
  figures.peer_bytes = Number(values, "peer_bytes");
  figures.server_bytes = Number(values, "server_bytes");
  figures.sent_bytes = Number(values, "sent_bytes");
  // When no parents are reported, the last known ones are kept.
  if (auto parents = values.find("parents"); parents != values.end()) figures.parents = parents->second;
  figures.units = Number(values, "video_units") + Number(values, "audio_units");
  figures.gaps = Number(values, "video_gaps") + Number(values, "audio_gaps");
  figures.duplicates = Number(values, "video_duplicates") + Number(values, "audio_duplicates");
  figures.sequence_errors = Number(values, "sequence_errors");
  // With a gap the counts cannot match; the gap is the finding then.
  if (figures.gaps == 0) {
    CheckPayload(agent, values);
  } else {
    figures.payload_ok.reset();
    figures.payload_problem = "not checked past a gap";
  }
  // Has to come after the totals are judged, because CheckUnits builds on that verdict and may
  // replace it.
  if (service_host_) CheckUnits(agent);
}

// Steps about every 100 ms until `done` holds or the limit passes. The events of each step are
// thrown away here, so a caller that wants them has to call Step and TakeEvents itself. A limit of
// zero or less returns false without asking `done`.
bool QvlSwarm::RunUntil(const std::function<bool(const SwarmFigures&)>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    Step();
    TakeEvents();
    if (done(Figures())) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// One round of the swarm, meant to be called often. Ended processes are noticed first, so that
// churn, offers and figures work on the true state; notices are read before the start decision and
// the peer list, which depend on them.
void QvlSwarm::Step() {
  if (stopped_ || !media_) return;
  for (auto& agent : agents_) {
    // Skips agents under SIGSTOP; they are looked at again once continued.
    if (agent->process && !agent->ended && !agent->stopped && !agent->process->running()) {
      agent->ended = true;
      if (pending_ == agent.get()) pending_ = nullptr;
      events_.push_back("agent " + std::to_string(agent->number) + " ended by itself");
    }
  }
  ApplyChurn();
  CheckSource();
  ReadNotices();
  // The next agent: the previous one has had its viewer start answered, the stagger has
  // passed, and the first one holds enough to serve (else the second would find no parent).
  auto next = std::find_if(agents_.begin(), agents_.end(), [](const auto& agent) { return agent->runs == 0; });
  if (next != agents_.end() && pending_ == nullptr && MisbehavingReady()) {
    // The first agent waits for neither delay. With a stagger of 2 s and a parent hold of 10 s,
    // the second starts 10 s after the first at the earliest, and the third 2 s after the second.
    const bool first = next == agents_.begin();
    const bool due = first || (Clock::now() - last_start_ >= options_.stagger &&
                               Clock::now() - agents_.front()->first_start >= options_.parent_hold);
    if (due) StartAgent(**next);
  }
  OfferPeers();
  if (Clock::now() - last_read_ >= 1s) {
    last_read_ = Clock::now();
    for (auto& agent : agents_) {
      // figures.running still true on an ended agent means its output has not been read since it
      // ended. This last reading clears the flag, so it happens once.
      if (agent->ended && agent->figures.running) ReadProgress(*agent);
      if (!agent->ended) ReadProgress(*agent);
    }
    WatchMisbehaving();
  }
}

// The order matters: agents, misbehaving peers, source, imitation. The final readings of the
// agents compare their units with what the server sent, so the server must outlast them.
void QvlSwarm::Stop() {
  if (stopped_) return;
  // Set before anything else: Step does nothing from here on, and a second Stop returns at once.
  stopped_ = true;
  // Every agent at once: the others' parents leave while they end anyway.
  for (auto& agent : agents_) {
    if (agent->process && !agent->ended) {
      if (agent->stopped) agent->process->Kill(SIGCONT);
      agent->stopped = false;
      agent->process->Kill(SIGTERM);
    }
  }
  // The signals are already out, so the waits overlap instead of adding up. EndRun then waits for
  // each one, kills the stragglers and reads the final figures.
  for (auto& agent : agents_) EndRun(*agent, SIGTERM);
  StopMisbehaving();
  StopSource();
  if (media_) media_->imitation.Stop();
}

// Copies the figures from the latest reading and lays the present state over them, so that state
// and pid are current even between two readings. The byte sums cover each agent's current run
// only.
SwarmFigures QvlSwarm::Figures() {
  SwarmFigures out;
  out.elapsed_ms = elapsed().count();
  for (auto& agent : agents_) {
    AgentFigures figures = agent->figures;
    figures.runs = agent->runs;
    figures.running = agent->runs > 0 && !agent->ended;
    figures.stopped = agent->stopped;
    figures.port = agent->port;
    figures.pid = agent->process && !agent->ended ? agent->process->pid() : -1;
    out.peer_bytes += figures.peer_bytes;
    out.server_bytes += figures.server_bytes;
    out.agents.push_back(std::move(figures));
  }
  for (const auto& peer : misbehavers_) out.misbehaving.push_back(peer->figures);
  const int64_t all = out.peer_bytes + out.server_bytes;
  // 30 MB from peers and 10 MB from the server give 0.75. Before any byte arrives the share is 0,
  // not a division by zero.
  out.peer_share = all > 0 ? static_cast<double>(out.peer_bytes) / static_cast<double>(all) : 0;
  // At least one agent's worth of media has to come from the server: four agents can reach 1 - 1/4
  // = 0.75 at best, and a single one 0.
  out.peer_share_ceiling = 1.0 - 1.0 / static_cast<double>(agents_.size() == 0 ? 1 : agents_.size());
  out.source = SourceNow();
  return out;
}

// The order decides: a stopped agent still counts as running, so "stopped" has to be asked first.
std::string AgentState(const AgentFigures& agent) {
  if (agent.runs == 0) return "waiting";
  if (agent.stopped) return "stopped";
  if (agent.running) return agent.offered ? "parent" : "running";
  return "ended";
}

// One line of text for each agent. The payload reads "-" while unchecked, then "same" or "WRONG"
// with the reason; MB here means 1,000,000 bytes.
std::vector<std::string> QvlSwarm::Lines() {
  std::vector<std::string> lines;
  for (const AgentFigures& agent : Figures().agents) {
    char line[512];
    const double all = static_cast<double>(agent.peer_bytes + agent.server_bytes);
    std::snprintf(line, sizeof line,
                  "agent %2d %-12s %-8s run %d  peers %7.2f MB  server %7.2f MB  (%5.1f%% peers)  sent %7.2f MB"
                  "  units %6lld  gaps %lld  dups %lld  parents %s  payload %s%s%s",
                  agent.number, agent.address.c_str(),
                  AgentState(agent).c_str(),
                  agent.runs, static_cast<double>(agent.peer_bytes) / 1e6, static_cast<double>(agent.server_bytes) / 1e6,
                  all > 0 ? 100.0 * static_cast<double>(agent.peer_bytes) / all : 0.0,
                  static_cast<double>(agent.sent_bytes) / 1e6, static_cast<long long>(agent.units),
                  static_cast<long long>(agent.gaps), static_cast<long long>(agent.duplicates),
                  agent.parents.empty() ? "-" : agent.parents.c_str(),
                  !agent.payload_ok ? "-" : *agent.payload_ok ? "same" : "WRONG",
                  agent.payload_problem.empty() ? "" : ": ", agent.payload_problem.c_str());
    lines.emplace_back(line);
  }
  return lines;
}

// Hands over the events gathered since the last call and leaves the list empty, so each one is
// seen once.
std::vector<std::string> QvlSwarm::TakeEvents() {
  std::vector<std::string> out;
  out.swap(events_);
  return out;
}

// Also true for a swarm of no agents.
bool QvlSwarm::all_started() const {
  return std::all_of(agents_.begin(), agents_.end(), [](const auto& agent) { return agent->runs > 0; });
}

std::chrono::milliseconds QvlSwarm::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
}

// --- system run ---
void QvlSwarm::AdmitGuest(const std::string& address) {
  // Touches only the guest's record, so it can be called before Start or during a run. The next
  // AnswerGuest prepares the session; a guest admitted earlier is replaced.
  guest_ = std::make_unique<GuestViewer>();
  guest_->address = address;
}

// A channel set in the options wins; otherwise it is the one StartSource or StartCaster stored.
uint64_t QvlSwarm::channel() const { return options_.channel != 0 ? options_.channel : channel_; }
uint64_t QvlSwarm::server_sent_bytes() const { return media_ ? media_->imitation.sent_media_bytes() : 0; }
std::vector<double> QvlSwarm::ServerAnswerTimes() const {
  return media_ ? media_->imitation.AnswerTimes() : std::vector<double>();
}

bool QvlSwarm::churn_done() const { return !churn_ || churn_->Done(); }

// The guest and the agents share the imitation's one session answer, so the guest's is set only
// while no agent is pending, and only once until StartAgent overwrites it.
void QvlSwarm::AnswerGuest() {
  // Between the agents' start-ups a viewer start is the guest's.
  if (!guest_ || guest_->answered || pending_ != nullptr) return;
  // The picture size too, as a channel server describes a one-size channel to a
  // streamer that writes it into its manifests.
  const testsupport::qvl::FfmpegMediaRecipe recipe;
  QVL_CHANNEL_INFO description{};
  description.resH = static_cast<uint16_t>(recipe.width);
  description.resV = static_cast<uint16_t>(recipe.height);
  description.fps = 25;
  description.qV = 800;
  description.qA = 64;
  // A refusal leaves `answered` false, and the next step tries again.
  guest_->answered =
      media_->imitation.SetSessionAnswer(guest_->session, guest_->address, options_.substreams, description);
}

void QvlSwarm::NoteGuestNotice(const std::string& peer, const std::string& text) {
  if (!guest_ || peer.rfind(guest_->address + ":", 0) != 0) return;
  if (auto port = NoticeField(text, "PORT"); port && *port > 0 && *port < 65536) guest_->port = static_cast<uint16_t>(*port);
  if (auto up = NoticeField(text, "BWUP"); up && *up > 0) guest_->upload = true;
}

std::optional<QvlSwarm::PeerOffer> QvlSwarm::GuestOffer() {
  if (!guest_) return std::nullopt;
  // The same conditions as for an agent, port and announced upload, and also a viewer start seen
  // from the guest's address.
  guest_->offered = guest_->port != 0 && guest_->upload && ViewerStartsFrom(guest_->address) > 0;
  if (!guest_->offered) return std::nullopt;
  return PeerOffer{guest_->address, guest_->port, guest_->session};
}

GuestFigures QvlSwarm::Guest() const {
  GuestFigures figures;
  if (!guest_ || !media_) return figures;
  figures.address = guest_->address;
  figures.session = guest_->session;
  figures.viewer_starts = ViewerStartsFrom(guest_->address);
  figures.port = guest_->port;
  figures.offered = guest_->offered;
  const testsupport::qvl::QvlServerImitation::ViewerBytes bytes = media_->imitation.viewer_bytes(guest_->address);
  figures.server_bytes = bytes.sent;
  figures.peer_bytes = bytes.elsewhere;
  const std::string parent = guest_->address + ":" + std::to_string(guest_->port);
  for (const auto& agent : agents_) {
    // Without a port the text searched for would end in ":0", so no child is counted until the
    // port is known.
    if (!agent->ended && guest_->port != 0 && agent->figures.parents.find(parent) != std::string::npos) {
      ++figures.children;
    }
  }
  return figures;
}
// --- end system run ---

std::filesystem::path FindViewerProgram(const std::filesystem::path& from) {
  return FindUpwards(from, std::filesystem::path("qvl") / "qvl_viewer_host");
}

std::filesystem::path FindChildProgram(const std::filesystem::path& from) {
  return FindUpwards(from, std::filesystem::path("testing") / "swarm" / "swarm_child");
}

std::filesystem::path FindMisbehavingProgram(const std::filesystem::path& from) {
  return FindUpwards(from, std::filesystem::path("qvl") / "qvl_misbehaving_peer");
}

// --- source ---

std::filesystem::path FindBroadcasterProgram(const std::filesystem::path& from) {
  return FindUpwards(from, std::filesystem::path("qvl") / "qvl_broadcaster_host");
}

// The comma sets `source` and then gives true. For an unknown text `source` keeps its value. The
// accepted words are those SwarmSourceName returns.
bool ParseSwarmSource(const std::string& text, SwarmSource& source) {
  if (text == "broadcaster") return source = SwarmSource::kBroadcaster, true;
  if (text == "imitation") return source = SwarmSource::kImitation, true;
  return false;
}

const char* SwarmSourceName(SwarmSource source) {
  return source == SwarmSource::kBroadcaster ? "broadcaster" : "imitation";
}

// Brings up the server with one of two sources: a broadcaster process feeding the broadcast
// server, or media made by ffmpeg that the imitation plays itself. In both cases the source is set
// on the imitation before it starts to listen.
bool QvlSwarm::StartSource(std::string& error) {
  if (options_.source == SwarmSource::kBroadcaster) {
    media_->broadcast =
        std::make_unique<testsupport::qvl::BroadcastServer>(options_.channel != 0 ? options_.channel : kChannel);
    media_->imitation.SetBroadcastServer(media_->broadcast.get());
    media_->imitation.SetMediaSource(media_->broadcast->Media());
    if (!media_->imitation.Start(options_.server_address, options_.server_port)) {
      return error = "the server imitation could not listen", false;
    }
    return StartCaster(error);
  }
  channel_ = kChannel;
  std::filesystem::create_directories(work_ / "media");
  media_->ffmpeg = testsupport::qvl::FfmpegMedia::Make(work_ / "media", {});
  if (!media_->ffmpeg) return error = "ffmpeg made no media (see " + (work_ / "media").string() + ")", false;
  testsupport::qvl::MediaSourceOptions media = media_->ffmpeg->Options();
  media.with_crc = true;
  media.history = 20s;
  media.kept = 20s;
  // Takes back only the history; `kept` stays at 20 s.
  if (options_.live_from_first_viewer) media.history = media_->ffmpeg->Options().history;  // --- system run ---
  media_->imitation.SetMediaOptions(media);
  if (!media_->imitation.Start(options_.server_address, options_.server_port)) {
    return error = "the server imitation could not listen", false;
  }
  // The live channel runs from now, whether or not anyone watches.
  if (!options_.live_from_first_viewer) media_->imitation.Media();  // --- system run ---
  return true;
}

// Blocks until the server holds enough of the broadcast, for up to 180 seconds. The imitation has
// to be listening already, as its address and port go into the arguments.
bool QvlSwarm::StartCaster(std::string& error) {
  std::filesystem::path program = options_.broadcaster_program;
  if (program.empty()) program = options_.viewer_program.parent_path() / "qvl_broadcaster_host";
  if (!std::filesystem::exists(program)) return error = "no broadcaster host program (qvl_broadcaster_host)", false;
  // Its own loopback address, none of the agents'.
  in_addr address{};
  // The top byte of the address in host order has to be 127, which accepts the whole loopback
  // range, not just 127.0.0.x.
  if (inet_pton(AF_INET, options_.broadcaster_address.c_str(), &address) != 1 ||
      (ntohl(address.s_addr) >> 24) != 127 || options_.broadcaster_address == "127.0.0.1") {
    return error = "the broadcaster takes a loopback address other than 127.0.0.1", false;
  }
  const uint32_t last = ntohl(address.s_addr);
  const uint32_t first_agent = (127u << 24) | 10u;
  if (last >= first_agent && last < first_agent + static_cast<uint32_t>(options_.agents)) {
    return error = "the broadcaster's address is an agent's", false;
  }
  const std::filesystem::path dir = work_ / "caster";
  std::filesystem::create_directories(dir);
  caster_output_ = dir / "host.out";
  std::vector<std::string> argv = {program.string(), media_->imitation.address(),
                                   std::to_string(media_->imitation.port()), kHostSeconds, dir.string(),
                                   options_.broadcaster_address};
  // It starts ffmpeg: its keeper ends that too when the swarm goes.
  if (!options_.child_program.empty()) {
    argv.insert(argv.begin(), {options_.child_program.string(), "--group", std::to_string(getpid())});
  }
  caster_ = ChildProcess::Start(argv, {}, caster_output_, dir);
  if (!caster_) return error = "the broadcaster host could not be started", false;
  // The agents start once the server holds as much of the broadcast as it keeps, as a
  // channel that has been live for a while: the first agent starts that far behind the
  // live edge, so that it soon holds enough to be offered as a parent.
  const std::shared_ptr<testsupport::qvl::MediaSource> held = media_->broadcast->Media();
  const auto give_up = Clock::now() + 180s;
  // While the first held sequence is 1 or less, nothing has been dropped from the front yet. Once
  // it passes 1, the server holds as much as it keeps.
  while (held->first_sequence() <= 1) {
    // The wait is limited to half a second, so that a broadcaster that has ended or stalled is
    // noticed even if no unit comes.
    held->WaitFor(held->last_sequence() + 1, 500ms);
    if (!caster_->running() || Clock::now() >= give_up) {
      return error = "the broadcaster sent too little media (see " + caster_output_.string() + ")", false;
    }
  }
  channel_ = media_->broadcast->channel_id();
  // The latest declaration counts. Without one cast_info stays empty and the agents get the
  // default description.
  if (auto starts = media_->broadcast->Starts(); !starts.empty()) media_->cast_info = starts.back().block.info;
  events_.push_back("broadcaster started on " + options_.broadcaster_address + ", channel " + std::to_string(channel_));
  return true;
}

// Notices a broadcaster that ended before Stop. caster_ended_ makes CheckWritten run once, either
// here or in StopSource.
void QvlSwarm::CheckSource() {
  if (!caster_ || caster_ended_ || caster_->running()) return;
  caster_ended_ = true;
  events_.push_back("broadcaster ended by itself");
  CheckWritten();
}

void QvlSwarm::StopSource() {
  if (!caster_ || caster_ended_) return;
  caster_ended_ = true;
  caster_->Kill(SIGTERM);
  if (!caster_->Wait(30s)) {
    caster_->Kill(SIGKILL);
    caster_->Wait(10s);
  }
  CheckWritten();
}

// What the caster says it wrote against what the server received from it, per type.
void QvlSwarm::CheckWritten() {
  // The server reads what the caster sent before it closed.
  media_->broadcast->WaitForDisconnect(10s);
  // Read only after the process has ended and the server has seen the connection close, so both
  // tallies are final.
  std::map<std::string, std::string> written = qvl_swarm::ReadProgress(caster_output_);
  // Unset means no verdict was possible, with the reason in written_problem_; true and false are
  // real results.
  written_ok_.reset();
  written_problem_.clear();
  // The "close" key is the sign that the host got as far as printing its final tally; without it
  // the numbers may be partial.
  if (written.count("close") == 0) {
    written_ok_ = false;
    written_problem_ = "the broadcaster ended without its tally";
  } else if (media_->broadcast->unit_count() >= testsupport::qvl::BroadcastServer::kMaxUnitsKept) {
    // The server no longer has every unit to compare, so the verdict is left unset instead of
    // false.
    written_problem_ = "more units than the server keeps";
  } else if (Number(written, "write_failures", -1) != 0) {
    // The fallback of -1 treats a missing count like a failure.
    written_ok_ = false;
    written_problem_ = "write failures " + written["write_failures"];
  } else {
    written_problem_ = TallyDifference(written, "", media_->broadcast->TallyUnits(), "received");
    written_ok_ = written_problem_.empty();
  }
}

// Adds up both ends of the range and everything between. With a broadcaster the broadcast server
// answers; otherwise the tallies are built from the imitation's records. The first sequence not
// found there is put in `missing` and ends the count, so the tallies are then incomplete and the
// caller reports that instead.
Tallies QvlSwarm::Media::SourceTallies(int64_t first, int64_t last) const {
  if (broadcast) return broadcast->TallyUnits(first, last);
  Tallies out;
  for (int64_t sequence = first; sequence <= last; ++sequence) {
    auto sent = imitation.Sent(sequence);
    if (!sent) {
      out.missing = sequence;
      break;
    }
    testsupport::qvl::BroadcastServer::CastUnit unit;
    unit.sequence = sequence;
    unit.code = sent->code;
    unit.payload_length = sent->payload_length;
    unit.payload_crc = sent->payload_crc;
    (sent->code == ::qvl::QvlMsg::QVL_VIDEO_DATA ? out.video : out.audio).Add(unit);
  }
  return out;
}

// Can be called before Start, when only the kind is known. A broadcaster counts as running while
// its process does; the imitation's own media counts as running until Stop.
SourceFigures QvlSwarm::SourceNow() {
  SourceFigures out;
  out.kind = options_.source;
  if (!media_) return out;
  out.written_ok = written_ok_;
  out.written_problem = written_problem_;
  if (media_->broadcast) {
    out.address = options_.broadcaster_address;
    out.running = caster_ && !caster_ended_ && caster_->running();
    out.units = static_cast<int64_t>(media_->broadcast->unit_count());
  } else {
    out.address = media_->imitation.address();
    out.running = !stopped_;
    out.units = std::max<int64_t>(0, media_->imitation.Media()->last_sequence());
  }
  return out;
}

std::string QvlSwarm::SourceLine() {
  const SourceFigures source = SourceNow();
  std::string line = std::string("source ") + SwarmSourceName(source.kind) + " " + source.address + " " +
                     (source.running ? "running" : "ended") + "  units " + std::to_string(source.units);
  // An unset verdict with a reason is shown as a plain note, without WRONG; no verdict and no
  // reason, as before the broadcaster ends, adds nothing.
  if (source.written_ok) {
    line += *source.written_ok ? "  written = received" : "  written WRONG: " + source.written_problem;
  } else if (!source.written_problem.empty()) {
    line += "  written: " + source.written_problem;
  }
  return line;
}

// --- end source ---

}  // namespace testsupport::qvl_swarm
