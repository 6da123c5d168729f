#include "testing/qvl_swarm/qvl_swarm.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "channel/channel_info.h"
#include "result_codes.h"
#include "testing/qvl/ffmpeg_media.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/channel_info_block.h"
#include "wire/peer_list.h"
#include "wire/peer_notify_messages.h"

namespace testsupport::qvl_swarm {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kChannel = 0x0000000100000456ull;
// Long enough for any short run; a longer one still ends when the agents do.
constexpr const char* kHostSeconds = "86400";

int64_t MsSince(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

std::optional<long long> NoticeField(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string field = text.substr(at, end - at);
    if (field.rfind(key + "=", 0) == 0) {
      char* stop = nullptr;
      long long value = std::strtoll(field.c_str() + key.size() + 1, &stop, 10);
      if (stop != field.c_str() + key.size() + 1) return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

int64_t Number(const std::map<std::string, std::string>& values, const std::string& key, int64_t fallback = 0) {
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  char* end = nullptr;
  long long value = std::strtoll(it->second.c_str(), &end, 10);
  return end == it->second.c_str() ? fallback : value;
}

std::filesystem::path FindUpwards(std::filesystem::path from, const std::filesystem::path& relative) {
  for (int depth = 0; depth < 6 && !from.empty(); ++depth) {
    if (std::filesystem::exists(from / relative)) return from / relative;
    if (from == from.parent_path()) break;
    from = from.parent_path();
  }
  return {};
}

}  // namespace

struct QvlSwarm::Media {
  testsupport::qvl::QvlServerImitation imitation{[] {
    testsupport::qvl::QvlServerImitation::Limits limits;
    limits.max_connections = 256;
    limits.max_recorded = 1000000;
    limits.max_recorded_bytes = 256u * 1024 * 1024;
    return limits;
  }()};
  std::shared_ptr<testsupport::qvl::FfmpegMedia> ffmpeg;
};

struct QvlSwarm::Agent {
  int number = 0;
  std::string address;
  std::filesystem::path dir;
  std::filesystem::path output;
  std::optional<ChildProcess> process;
  uint64_t session = 0;
  int runs = 0;
  bool stopped = false;
  bool ended = false;  // the current run ended (killed or by itself)
  Clock::time_point first_start{};
  Clock::time_point started{};
  std::optional<Clock::time_point> restart_at;
  std::vector<bool> churn_done;
  uint16_t port = 0;
  bool upload = false;  // announced upload to offer
  size_t viewer_starts_before = 0;  // from its address, before the current run
  AgentFigures figures;
};

// --- system run ---
struct QvlSwarm::GuestViewer {
  std::string address;
  uint64_t session = 0x71FF01;  // apart from every agent's (0x71nnrr)
  bool answered = false;        // the imitation's viewer-start answer is its session now
  uint16_t port = 0;
  bool upload = false;
  Clock::time_point admitted = Clock::now();
  bool offered = false;
};
// --- end system run ---

QvlSwarm::QvlSwarm(QvlSwarmOptions options) : options_(std::move(options)) {}

QvlSwarm::~QvlSwarm() { Stop(); }

bool QvlSwarm::Start(std::string& error) {
  if (options_.agents < 0 || options_.agents > 200) return error = "0 to 200 agents", false;
  if (options_.viewer_program.empty() || !std::filesystem::exists(options_.viewer_program)) {
    return error = "no viewer host program (qvl_viewer_host)", false;
  }
  if (options_.work_dir.empty()) {
    scratch_ = std::make_unique<TempDir>("qvl-swarm");
    work_ = scratch_->path();
  } else {
    work_ = std::filesystem::absolute(options_.work_dir);
    std::filesystem::create_directories(work_);
  }
  media_ = std::make_unique<Media>();
  std::filesystem::create_directories(work_ / "media");
  media_->ffmpeg = testsupport::qvl::FfmpegMedia::Make(work_ / "media", {});
  if (!media_->ffmpeg) return error = "ffmpeg made no media (see " + (work_ / "media").string() + ")", false;
  testsupport::qvl::MediaSourceOptions media = media_->ffmpeg->Options();
  media.with_crc = true;
  media.history = 20s;
  if (options_.live_from_first_viewer) media.history = media_->ffmpeg->Options().history;  // --- system run ---
  media_->imitation.SetMediaOptions(media);
  if (!media_->imitation.Start(options_.server_address, options_.server_port)) {
    return error = "the server imitation could not listen", false;
  }
  AnswerGuest();  // --- system run ---
  // The live channel runs from now, whether or not anyone watches.
  if (!options_.live_from_first_viewer) media_->imitation.Media();  // --- system run ---
  for (int i = 0; i < options_.agents; ++i) {
    auto agent = std::make_unique<Agent>();
    agent->number = i + 1;
    agent->address = "127.0.0." + std::to_string(10 + i);
    agent->churn_done.assign(options_.churn.size(), false);
    agent->figures.number = agent->number;
    agent->figures.address = agent->address;
    agents_.push_back(std::move(agent));
  }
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

void QvlSwarm::StartAgent(Agent& agent) {
  // A restarted agent's earlier runs keep counting against it.
  AgentFigures earlier = agent.figures;
  earlier.earlier_gaps += earlier.gaps;
  earlier.earlier_duplicates += earlier.duplicates;
  earlier.earlier_payload_wrong = earlier.earlier_payload_wrong || earlier.payload_ok == false;
  agent.viewer_starts_before = ViewerStartsFrom(agent.address);
  ++agent.runs;
  agent.dir = work_ / ("agent" + std::to_string(agent.number)) / ("run" + std::to_string(agent.runs));
  std::filesystem::create_directories(agent.dir);
  agent.output = agent.dir / "host.out";
  agent.session = 0x710000ull + static_cast<uint64_t>(agent.number) * 0x100 + static_cast<uint64_t>(agent.runs);
  // The channel server gives each newcomer its own session and its own public address.
  QVL_CHANNEL_INFO description{};
  description.fps = 25;
  description.qV = 800;
  description.qA = 64;
  if (!media_->imitation.SetSessionAnswer(agent.session, agent.address, options_.substreams, description)) {
    events_.push_back("agent " + std::to_string(agent.number) + ": no channel information");
    return;
  }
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
  if (!options_.child_program.empty()) {
    argv.insert(argv.begin(), {options_.child_program.string(), std::to_string(getpid())});
  }
  agent.process = ChildProcess::Start(argv, {}, agent.output, agent.dir);
  agent.started = Clock::now();
  if (agent.runs == 1) agent.first_start = agent.started;
  agent.ended = !agent.process.has_value();
  agent.stopped = false;
  agent.port = 0;
  agent.upload = false;
  agent.figures = AgentFigures{};
  agent.figures.number = agent.number;
  agent.figures.address = agent.address;
  agent.figures.runs = agent.runs;
  agent.figures.earlier_gaps = earlier.earlier_gaps;
  agent.figures.earlier_duplicates = earlier.earlier_duplicates;
  agent.figures.earlier_payload_wrong = earlier.earlier_payload_wrong;
  agent.figures.dir = agent.dir;
  agent.figures.started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(agent.started - started_).count();
  pending_ = agent.process ? &agent : nullptr;
  last_start_ = Clock::now();
  events_.push_back("agent " + std::to_string(agent.number) + " started on " + agent.address +
                    (agent.runs > 1 ? " (run " + std::to_string(agent.runs) + ")" : "") +
                    (agent.process ? "" : ": could not be started"));
}

void QvlSwarm::EndRun(Agent& agent, int signal_number) {
  if (!agent.process || agent.ended) return;
  if (agent.stopped) agent.process->Kill(SIGCONT);
  agent.process->Kill(signal_number);
  if (signal_number == SIGTERM && !agent.process->Wait(30s)) agent.process->Kill(SIGKILL);
  agent.process->Wait(10s);
  ReadProgress(agent);
  agent.ended = true;
  agent.stopped = false;
  if (pending_ == &agent) pending_ = nullptr;
}

void QvlSwarm::ApplyChurn() {
  for (auto& agent_ptr : agents_) {
    Agent& agent = *agent_ptr;
    if (agent.runs == 0) continue;
    if (agent.restart_at && Clock::now() >= *agent.restart_at && pending_ == nullptr) {
      agent.restart_at.reset();
      StartAgent(agent);
      continue;
    }
    for (size_t c = 0; c < options_.churn.size(); ++c) {
      const ChurnEvent& event = options_.churn[c];
      if (event.agent != agent.number || agent.ended) continue;
      const auto at = agent.first_start + event.at;
      if (!agent.churn_done[c] && Clock::now() >= at) {
        agent.churn_done[c] = true;
        if (event.kind == ChurnEvent::Kind::kKill) {
          EndRun(agent, SIGKILL);
          agent.restart_at = Clock::now() + event.length;
          events_.push_back("agent " + std::to_string(agent.number) + " killed (SIGKILL)");
        } else {
          agent.process->Kill(SIGSTOP);
          agent.stopped = true;
          events_.push_back("agent " + std::to_string(agent.number) + " stopped (SIGSTOP)");
        }
      } else if (agent.churn_done[c] && event.kind == ChurnEvent::Kind::kStop && agent.stopped &&
                 Clock::now() >= at + event.length) {
        agent.process->Kill(SIGCONT);
        agent.stopped = false;
        events_.push_back("agent " + std::to_string(agent.number) + " continued (SIGCONT)");
      }
    }
  }
}

void QvlSwarm::ReadNotices() {
  auto notices = media_->imitation.Messages(::qvl::QvlMsg::QVL_PEER_NOTIFY_EX);
  for (; notices_read_ < notices.size(); ++notices_read_) {
    const auto& message = notices[notices_read_];
    const auto* notice = std::get_if<::qvl::PeerNotifyExBody>(&message.message);
    if (notice == nullptr) continue;
    for (auto& agent : agents_) {
      if (message.peer.rfind(agent->address + ":", 0) != 0 || agent->ended) continue;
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
  AnswerGuest();  // --- system run ---
}

void QvlSwarm::OfferPeers() {
  ::qvl::ListResExBody list;
  std::string key;
  for (auto& agent : agents_) {
    const bool offer = !agent->ended && !agent->stopped && agent->port != 0 && agent->upload &&
                       Clock::now() - agent->started >= options_.parent_hold;
    agent->figures.offered = offer;
    if (!offer) continue;
    ::qvl::QVL_PEER_ENTRY_EX entry;
    entry.ipv4 = agent->address;
    entry.port = agent->port;
    entry.id = agent->session;
    list.entries.push_back(entry);
    key += agent->address + ":" + std::to_string(agent->port) + ";";
  }
  // --- system run ---
  if (auto guest = GuestOffer()) {
    ::qvl::QVL_PEER_ENTRY_EX entry;
    entry.ipv4 = guest->address;
    entry.port = guest->port;
    entry.id = guest->session;
    list.entries.push_back(entry);
    key += guest->address + ":" + std::to_string(guest->port) + ";";
  }
  // --- end system run ---
  if (key != offered_) {
    offered_ = key;
    media_->imitation.SetPeerList(list);
    events_.push_back("peer list: " + (key.empty() ? std::string("(empty)") : key));
  }
}

std::map<std::string, std::string> ReadProgress(const std::filesystem::path& output) {
  std::map<std::string, std::string> values;
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("progress ", 0) == 0) {
      std::istringstream fields(line.substr(9));
      for (std::string field; fields >> field;) {
        size_t equals = field.find('=');
        if (equals != std::string::npos) values[field.substr(0, equals)] = field.substr(equals + 1);
      }
    } else if (size_t equals = line.find('='); equals != std::string::npos && line.find(' ') == std::string::npos) {
      values[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return values;
}

void QvlSwarm::CheckPayload(Agent& agent, std::map<std::string, std::string>& values) {
  AgentFigures& figures = agent.figures;
  const int64_t video_units = Number(values, "video_units"), audio_units = Number(values, "audio_units");
  if (video_units + audio_units == 0) return;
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
  struct Expected {
    int64_t units = 0;
    int64_t bytes = 0;
    uLong hash = crc32(0, nullptr, 0);
  };
  Expected video, audio;
  for (int64_t sequence = first; sequence <= last; ++sequence) {
    auto sent = media_->imitation.Sent(sequence);
    if (!sent) {
      figures.payload_ok = false;
      figures.payload_problem = "sequence " + std::to_string(sequence) + " was never sent";
      return;
    }
    Expected& tally = sent->code == ::qvl::QvlMsg::QVL_VIDEO_DATA ? video : audio;
    ++tally.units;
    tally.bytes += sent->payload_length;
    tally.hash = crc32_combine(tally.hash, sent->payload_crc, static_cast<z_off_t>(sent->payload_length));
  }
  const std::pair<const char*, const Expected*> types[] = {{"video", &video}, {"audio", &audio}};
  for (const auto& [name, expected] : types) {
    const std::string type(name);
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx", static_cast<unsigned long>(expected->hash));
    std::string problem;
    if (Number(values, type + "_units") != expected->units) {
      problem = type + " units " + values[type + "_units"] + " of " + std::to_string(expected->units);
    } else if (Number(values, type + "_bytes") != expected->bytes) {
      problem = type + " bytes " + values[type + "_bytes"] + " of " + std::to_string(expected->bytes);
    } else if (values[type + "_hash"] != hash) {
      problem = type + " CRC " + values[type + "_hash"] + ", sent " + hash;
    }
    if (!problem.empty()) {
      figures.payload_ok = false;
      figures.payload_problem = problem + " over sequences " + std::to_string(first) + ".." + std::to_string(last);
      return;
    }
  }
  figures.payload_ok = true;
  figures.payload_problem.clear();
}

void QvlSwarm::ReadProgress(Agent& agent) {
  if (agent.runs == 0) return;
  std::map<std::string, std::string> values = qvl_swarm::ReadProgress(agent.output);
  AgentFigures& figures = agent.figures;
  figures.runs = agent.runs;
  figures.running = !agent.ended;
  figures.stopped = agent.stopped;
  figures.port = agent.port;
  if (values.empty()) return;
  figures.first_unit_ms = Number(values, "first_unit_ms", -1);
  figures.peer_bytes = Number(values, "peer_bytes");
  figures.server_bytes = Number(values, "server_bytes");
  figures.sent_bytes = Number(values, "sent_bytes");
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
}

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

void QvlSwarm::Step() {
  if (stopped_ || !media_) return;
  for (auto& agent : agents_) {
    if (agent->process && !agent->ended && !agent->stopped && !agent->process->running()) {
      agent->ended = true;
      if (pending_ == agent.get()) pending_ = nullptr;
      events_.push_back("agent " + std::to_string(agent->number) + " ended by itself");
    }
  }
  ApplyChurn();
  ReadNotices();
  // The next agent: the previous one has had its viewer start answered, the stagger has
  // passed, and the first one holds enough to serve (else the second would find no parent).
  auto next = std::find_if(agents_.begin(), agents_.end(), [](const auto& agent) { return agent->runs == 0; });
  if (next != agents_.end() && pending_ == nullptr) {
    const bool first = next == agents_.begin();
    const bool due = first || (Clock::now() - last_start_ >= options_.stagger &&
                               Clock::now() - agents_.front()->first_start >= options_.parent_hold);
    if (due) StartAgent(**next);
  }
  OfferPeers();
  if (Clock::now() - last_read_ >= 1s) {
    last_read_ = Clock::now();
    for (auto& agent : agents_) {
      if (agent->ended && agent->figures.running) ReadProgress(*agent);
      if (!agent->ended) ReadProgress(*agent);
    }
  }
}

void QvlSwarm::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Every agent at once: the others' parents leave while they end anyway.
  for (auto& agent : agents_) {
    if (agent->process && !agent->ended) {
      if (agent->stopped) agent->process->Kill(SIGCONT);
      agent->stopped = false;
      agent->process->Kill(SIGTERM);
    }
  }
  for (auto& agent : agents_) EndRun(*agent, SIGTERM);
  if (media_) media_->imitation.Stop();
}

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
  const int64_t all = out.peer_bytes + out.server_bytes;
  out.peer_share = all > 0 ? static_cast<double>(out.peer_bytes) / static_cast<double>(all) : 0;
  out.peer_share_ceiling = 1.0 - 1.0 / static_cast<double>(agents_.size() == 0 ? 1 : agents_.size());
  return out;
}

std::vector<std::string> QvlSwarm::Lines() {
  std::vector<std::string> lines;
  for (const AgentFigures& agent : Figures().agents) {
    char line[512];
    const double all = static_cast<double>(agent.peer_bytes + agent.server_bytes);
    std::snprintf(line, sizeof line,
                  "agent %2d %-12s %-8s run %d  peers %7.2f MB  server %7.2f MB  (%5.1f%% peers)  sent %7.2f MB"
                  "  units %6lld  gaps %lld  dups %lld  parents %s  payload %s%s%s",
                  agent.number, agent.address.c_str(),
                  agent.stopped ? "stopped" : agent.running ? (agent.offered ? "parent" : "running") : "ended",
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

std::vector<std::string> QvlSwarm::TakeEvents() {
  std::vector<std::string> out;
  out.swap(events_);
  return out;
}

bool QvlSwarm::all_started() const {
  return std::all_of(agents_.begin(), agents_.end(), [](const auto& agent) { return agent->runs > 0; });
}

std::chrono::milliseconds QvlSwarm::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
}

// --- system run ---
bool ParseChurn(const std::string& text, ChurnEvent& event) {
  char kind[8] = {};
  double at = 0, length = 0;
  char tail = 0;
  ChurnEvent parsed;
  if (std::sscanf(text.c_str(), "%4[a-z]:%d:%lf:%lf%c", kind, &parsed.agent, &at, &length, &tail) != 4 ||
      (std::strcmp(kind, "kill") != 0 && std::strcmp(kind, "stop") != 0) || parsed.agent < 1 || at > 1e6 ||
      length > 1e6 || at < 0 || length < 0) {
    return false;
  }
  parsed.kind = std::strcmp(kind, "kill") == 0 ? ChurnEvent::Kind::kKill : ChurnEvent::Kind::kStop;
  parsed.at = std::chrono::milliseconds(static_cast<int64_t>(at * 1000));
  parsed.length = std::chrono::milliseconds(static_cast<int64_t>(length * 1000));
  event = parsed;
  return true;
}

void QvlSwarm::AdmitGuest(const std::string& address) {
  guest_ = std::make_unique<GuestViewer>();
  guest_->address = address;
}

uint64_t QvlSwarm::channel() const { return options_.channel != 0 ? options_.channel : kChannel; }
uint64_t QvlSwarm::server_sent_bytes() const { return media_ ? media_->imitation.sent_media_bytes() : 0; }

bool QvlSwarm::churn_done() const {
  for (const auto& agent : agents_) {
    if (agent->restart_at || agent->stopped) return false;
    for (size_t c = 0; c < options_.churn.size(); ++c) {
      if (options_.churn[c].agent == agent->number && !agent->churn_done[c]) return false;
    }
  }
  return true;
}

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
  guest_->offered = guest_->port != 0 && guest_->upload && ViewerStartsFrom(guest_->address) > 0 &&
                    Clock::now() - guest_->admitted >= options_.parent_hold;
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
  const std::string parent = guest_->address + ":" + std::to_string(guest_->port);
  for (const auto& agent : agents_) {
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

}  // namespace testsupport::qvl_swarm
