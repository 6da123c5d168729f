// A misbehaving peer of a VESK swarm, for swarm runs:
//
//   vesk_misbehaving_peer <kind> <status file> <own address> [options]
//
// slow, silent and corrupt listen on <own address> (127.0.0.0/8) at port=N (0: any) as the
// peer id=<id> that the tracker lists; they answer an agent's handshake as an engine does
// and then misbehave:
//   slow     announces the stream's real segments (read from media=<folder>, where the
//            segments "seg_<n>.ts" lie) and answers piece requests with their real bytes,
//            one piece every slow_ms=N (2000) milliseconds;
//   silent   sends nothing after its handshake answer (no keep-alive either);
//   corrupt  announces the segments after the newest it hears of, under the MD5 and size
//            of bytes of its own (misbehaving from the first such announcement), and
//            serves those bytes;
//   other_file announces the segments after the newest it hears of under the name and
//            location of that newest one, a real file of the origin, with its MD5 and
//            size, and serves its bytes (media=<folder>);
//   partial  announces the segments after the newest it hears of once their files are
//            there (media=<folder>), under the MD5 of their bytes with four of them
//            changed and their true size, and serves those bytes;
//   unrequested announces nothing and, for every segment it hears of, sends pieces of
//            bytes of its own that nobody asked it for.
// flood opens connections from <own address> at each target=<port> (an agent's peer port
// on 127.0.0.1, the option repeated per agent): concurrent=N (24) at once, total=N (96)
// per target, silent, half a header or garbage.
//
// It prints "ready <address>:<port>" once it listens (a flood: "ready <address>") and
// keeps <status file> (JSON, rewritten every second and at each change) with what the
// agents did: per connection the agent's id and peer port, when its handshake was done,
// when the misbehaviour began and when the agent closed the connection (ms since the
// start), the HAVEs and pieces sent and the requests received; a flood's per target
// "opened", "closed" (by the agent or refused) and "answered". Ends on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer/handshake_key.h"
#include "peer/peer_message.h"
#include "peer_forgery.h"
#include "raw_peer.h"
#include "testing/operator/https_imitation.h"
#include "testing/qvl/connection_threads.h"
#include "testing/qvl/misbehaving_peer.h"
#include "testing/qvl/socket_io.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vesk::Bytes;
using vesk::Message;
using vesk::PeerMessageType;

constexpr size_t kMaxConnections = 16;
constexpr auto kHandshakeWait = 10s;
constexpr auto kKeepAlivePeriod = 2s;
constexpr size_t kMaxQueuedRequests = 256;
constexpr uint32_t kAnnounceAhead = 3;
// An agent asks the first peer that announces a segment at once. A corrupting peer is
// that first peer only for segments the origin does not list yet: it announces the
// segments after the newest it has heard of, not after each one (an agent that catches
// up announces old ones).
constexpr uint32_t kCorruptAnnounceAhead = 8;
constexpr uintmax_t kMaxSegmentBytes = 64u << 20;
constexpr size_t kMaxRecords = 10000;  // connections kept in the status

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

const Clock::time_point g_started = Clock::now();
int64_t Ms() { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_started).count(); }

enum class Kind { kSlow, kSilent, kCorrupt, kOtherFile, kPartial, kUnrequested };

// Kinds that read the stream's files.
bool ReadsMedia(Kind kind) { return kind == Kind::kSlow || kind == Kind::kOtherFile || kind == Kind::kPartial; }

struct Settings {
  Kind kind = Kind::kSilent;
  std::string id;
  std::filesystem::path media;
  std::chrono::milliseconds slow_interval{2000};
};

struct ConnectionRecord {
  std::string agent;
  unsigned agent_port = 0;
  int64_t handshake_ms = -1;
  int64_t misbehaving_ms = -1;
  int64_t closed_ms = -1;
  unsigned haves = 0;
  unsigned pieces = 0;
  unsigned requests = 0;
};

std::mutex g_lock;
std::vector<ConnectionRecord> g_connections;

std::optional<Message> Decoded(const vesk::Packet& packet) { return Message::Deserialize(packet.payload); }

// The stream's segment file names as the agent names them: "seg_<n>.ts" for index i is
// n = i + offset, learned from the agent's own HAVEs, which also give the origin prefix.
struct Naming {
  std::optional<int64_t> offset;
  std::string prefix;

  void Learn(const vesk::Announcement& have) {
    const std::string& name = have.segment_name;
    if (name.rfind("seg_", 0) != 0 || name.size() < 8 || name.substr(name.size() - 3) != ".ts") return;
    char* end = nullptr;
    const long long number = std::strtoll(name.c_str() + 4, &end, 10);
    if (end != name.c_str() + name.size() - 3) return;
    if (have.origin.size() <= name.size() || have.origin.substr(have.origin.size() - name.size()) != name) return;
    offset = number - static_cast<int64_t>(have.segment_index);
    prefix = have.origin.substr(0, have.origin.size() - name.size());
  }
  std::string Name(uint32_t index) const { return "seg_" + std::to_string(index + *offset) + ".ts"; }
};

std::optional<Bytes> ReadFile(const std::filesystem::path& file) {
  std::error_code failed;
  const auto size = std::filesystem::file_size(file, failed);
  if (failed || size == 0 || size > kMaxSegmentBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != size) return std::nullopt;
  return bytes;
}

// One agent's connection, from its handshake request to its close.
class Session {
 public:
  Session(const Settings& settings, int fd) : settings_(settings), raw_(fd) {}

  void Run() {
    auto request_packet = raw_.Receive(kHandshakeWait);
    if (!request_packet || !vesk::IsType(request_packet->header.type, PeerMessageType::HSREQ)) return;
    auto request_message = Decoded(*request_packet);
    if (!request_message) return;
    auto request = vesk::DecodeHandshakeRequest(*request_message);
    if (!request) return;
    session_key_ = vesk::MakeSessionKey();
    auto wrapped = vesk::EncryptSessionKey(request->public_key, session_key_);
    if (session_key_.empty() || !wrapped) return;
    vesk::HandshakeResponse response;
    response.version = request->version;
    response.version_copy = request->version_copy;
    response.channel_id = request->channel_id;
    response.encrypted_session_key = std::move(*wrapped);
    response.client_id = settings_.id;
    response.start_index = request->start_index;
    auto answer = vesk::BuildHandshakeResponse(response);
    if (!answer || !raw_.Send(*answer)) return;
    {
      std::lock_guard hold(g_lock);
      if (g_connections.size() >= kMaxRecords) return;
      record_ = g_connections.size();
      g_connections.push_back({request->client_id, request->listening_port, Ms(), -1, -1, 0, 0, 0});
    }
    if (settings_.kind == Kind::kSilent) Misbehaving();
    auto last_alive = Clock::now();
    auto next_piece = Clock::now();
    while (g_stop == 0) {
      if (settings_.kind != Kind::kSilent && Clock::now() - last_alive >= kKeepAlivePeriod) {
        raw_.Send(vesk::BuildKeepAlive());
        last_alive = Clock::now();
      }
      if (settings_.kind == Kind::kPartial) AnnounceDue();
      if (settings_.kind == Kind::kSlow) {
        AnnounceDue();
        if (!queue_.empty() && Clock::now() >= next_piece) {
          ServeReal(queue_.front().first, queue_.front().second);
          queue_.pop_front();
          next_piece = Clock::now() + settings_.slow_interval;
        }
      }
      auto packet = raw_.Receive(100ms);
      if (!packet) {
        if (raw_.WaitClosed(0ms)) break;
        continue;
      }
      // A silent peer reads what comes and answers nothing.
      if (settings_.kind != Kind::kSilent) Handle(*packet);
    }
    if (g_stop == 0) Change([](ConnectionRecord& r) { r.closed_ms = Ms(); });
  }

 private:
  template <typename F>
  void Change(F change) {
    std::lock_guard hold(g_lock);
    change(g_connections[record_]);
  }
  void Misbehaving() {
    Change([](ConnectionRecord& r) {
      if (r.misbehaving_ms < 0) r.misbehaving_ms = Ms();
    });
  }

  // What follows an agent's announcement of `index`: a slow peer announces the
  // kAnnounceAhead segments from index + first on, a corrupting one those after the
  // newest it has heard of.
  void AnnounceAfter(uint32_t index, uint32_t first) {
    if (settings_.kind == Kind::kUnrequested) return SendUnasked(index);
    if (settings_.kind == Kind::kCorrupt || settings_.kind == Kind::kOtherFile || settings_.kind == Kind::kPartial) {
      newest_ = std::max(newest_.value_or(index), index);
      for (uint32_t i = 1; i <= kCorruptAnnounceAhead; ++i) Announce(*newest_ + i);
      return;
    }
    for (uint32_t i = first; i < first + kAnnounceAhead; ++i) Announce(index + i);
  }

  void Announce(uint32_t index) {
    if (!naming_.offset || announced_.count(index) != 0) return;
    if (settings_.kind == Kind::kCorrupt) {
      announced_.insert(index);
      if (raw_.Send(vesk::test::AnnounceBytes(vesk::test::ForgedSegment(index), index, naming_.Name(index),
                                              naming_.prefix))) {
        // The claim is the lie already: an agent that takes the segment from the origin
        // first drops the peer for it before it asks for a piece.
        Misbehaving();
        Change([](ConnectionRecord& r) { ++r.haves; });
      }
      return;
    }
    if (settings_.kind == Kind::kOtherFile) {
      // The newest segment an agent announced is a file the origin really serves.
      auto older = ReadFile(settings_.media / naming_.Name(*newest_));
      if (!older) return;
      announced_.insert(index);
      if (raw_.Send(vesk::test::AnnounceBytes(*older, index, naming_.Name(*newest_), naming_.prefix))) {
        Misbehaving();
        Change([](ConnectionRecord& r) { ++r.haves; });
        Keep(index, std::move(*older));
      }
      return;
    }
    due_.insert(index);  // once its file is there
  }

  void Keep(uint32_t index, Bytes bytes) {
    served_[index] = std::move(bytes);
    while (served_.size() > 2 * kCorruptAnnounceAhead) served_.erase(served_.begin());
  }

  // Pieces of the segment after `index` that nobody asked for.
  void SendUnasked(uint32_t index) {
    if (!unasked_.insert(index + 1).second) return;
    while (unasked_.size() > 2 * kCorruptAnnounceAhead) unasked_.erase(unasked_.begin());
    const Bytes forged = vesk::test::ForgedSegment(index + 1);
    for (uint32_t piece = 0; piece * vesk::test::kForgedPieceSize < forged.size(); ++piece) {
      auto response = vesk::test::SealedPiece(forged, index + 1, piece, session_key_);
      if (response && raw_.Send(*response)) {
        Misbehaving();
        Change([](ConnectionRecord& r) { ++r.pieces; });
      }
    }
  }

  // Real segments announced once the encoder has written them.
  void AnnounceDue() {
    for (auto it = due_.begin(); it != due_.end();) {
      auto bytes = ReadFile(settings_.media / naming_.Name(*it));
      if (!bytes) {
        ++it;
        continue;
      }
      announced_.insert(*it);
      if (settings_.kind == Kind::kPartial) {
        Bytes forged = vesk::test::FewBytesChanged(std::move(*bytes), *it);
        if (raw_.Send(vesk::test::AnnounceBytes(forged, *it, naming_.Name(*it), naming_.prefix))) {
          Misbehaving();
          Change([](ConnectionRecord& r) { ++r.haves; });
          Keep(*it, std::move(forged));
        }
      } else if (raw_.Send(vesk::test::AnnounceBytes(*bytes, *it, naming_.Name(*it), naming_.prefix))) {
        Change([](ConnectionRecord& r) { ++r.haves; });
      }
      it = due_.erase(it);
    }
    // Segments the stream has long passed are not waited for.
    while (due_.size() > 2 * kCorruptAnnounceAhead) due_.erase(due_.begin());
  }

  void ServeReal(uint32_t segment, uint32_t piece) {
    if (!naming_.offset) return;
    auto bytes = ReadFile(settings_.media / naming_.Name(segment));
    if (!bytes) return;
    auto response = vesk::test::SealedPiece(*bytes, segment, piece, session_key_);
    if (response && raw_.Send(*response)) Change([](ConnectionRecord& r) { ++r.pieces; });
  }

  void ServeForged(uint32_t segment, uint32_t piece) {
    auto response = vesk::test::SealedPiece(vesk::test::ForgedSegment(segment), segment, piece, session_key_);
    if (response && raw_.Send(*response)) {
      Misbehaving();
      Change([](ConnectionRecord& r) { ++r.pieces; });
    }
  }

  // The bytes it announced for `segment` (another file's, or the origin's changed).
  void ServeKept(uint32_t segment, uint32_t piece) {
    auto kept = served_.find(segment);
    if (kept == served_.end()) return;
    auto response = vesk::test::SealedPiece(kept->second, segment, piece, session_key_);
    if (response && raw_.Send(*response)) {
      Misbehaving();
      Change([](ConnectionRecord& r) { ++r.pieces; });
    }
  }

  void Requested(uint32_t segment, uint32_t piece) {
    Change([](ConnectionRecord& r) { ++r.requests; });
    if (settings_.kind == Kind::kCorrupt) return ServeForged(segment, piece);
    if (settings_.kind == Kind::kOtherFile || settings_.kind == Kind::kPartial) return ServeKept(segment, piece);
    if (settings_.kind == Kind::kUnrequested) return;
    // Slow from the first request on.
    Misbehaving();
    if (queue_.size() < kMaxQueuedRequests) queue_.emplace_back(segment, piece);
  }

  void Handle(const vesk::Packet& packet) {
    auto message = Decoded(packet);
    if (!message) return;
    switch (static_cast<PeerMessageType>(packet.header.type)) {
      case PeerMessageType::PHAVE:
        if (auto pre = vesk::DecodePreAnnouncement(*message)) AnnounceAfter(pre->segment_index, 0);
        break;
      case PeerMessageType::HAVE:
        if (auto have = vesk::DecodeAnnouncement(*message)) {
          naming_.Learn(*have);
          AnnounceAfter(have->segment_index, 1);
        }
        break;
      case PeerMessageType::MPREQ:
        if (auto request = vesk::DecodeMultiPieceRequest(*message)) {
          std::set<uint32_t> distinct(request->pieces.begin(), request->pieces.end());
          for (uint32_t piece : distinct) Requested(request->segment_index, piece);
        }
        break;
      case PeerMessageType::PREQ:
        if (auto request = vesk::DecodePieceRequest(*message)) Requested(request->segment_index, request->piece_index);
        break;
      default:
        break;
    }
  }

  const Settings& settings_;
  vesk::test::RawPeer raw_;
  size_t record_ = 0;
  std::string session_key_;
  Naming naming_;
  std::set<uint32_t> announced_;
  std::set<uint32_t> due_;
  std::optional<uint32_t> newest_;  // the newest segment an agent announced
  std::map<uint32_t, Bytes> served_;  // what other_file and partial announced, by segment
  std::set<uint32_t> unasked_;        // segments unrequested sent pieces of
  std::deque<std::pair<uint32_t, uint32_t>> queue_;
};

void WriteStatus(const std::filesystem::path& file, const json& status) {
  const auto temporary = file.string() + ".tmp";
  std::ofstream(temporary) << status.dump();
  std::filesystem::rename(temporary, file);
}

json ConnectionsJson() {
  std::lock_guard hold(g_lock);
  json connections = json::array();
  for (const ConnectionRecord& r : g_connections) {
    connections.push_back({{"agent", r.agent},
                           {"agent_port", r.agent_port},
                           {"handshake_ms", r.handshake_ms},
                           {"misbehaving_ms", r.misbehaving_ms},
                           {"closed_ms", r.closed_ms},
                           {"haves", r.haves},
                           {"pieces", r.pieces},
                           {"requests", r.requests}});
  }
  return connections;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s <slow|silent|corrupt|other_file|partial|unrequested|flood> <status file> <own address> "
               "[options]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage(argv[0]);
  const std::string kind = argv[1];
  const std::filesystem::path status_file = argv[2];
  const std::string own = argv[3];
  if (!testsupport::imitation::IsLoopbackAddress(own)) {
    std::fprintf(stderr, "%s is not a loopback address\n", own.c_str());
    return 2;
  }
  Settings settings;
  uint16_t port = 0;
  std::vector<uint16_t> targets;
  testsupport::qvl::ConnectionFloodOptions flood;
  flood.source_address = own;
  flood.total = 96;
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    const size_t equals = option.find('=');
    const std::string key = option.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
    const unsigned long number = std::strtoul(value.c_str(), nullptr, 10);
    if (key == "port" && number < 65536) {
      port = static_cast<uint16_t>(number);
    } else if (key == "id" && !value.empty()) {
      settings.id = value;
    } else if (key == "media") {
      settings.media = value;
    } else if (key == "slow_ms" && number > 0 && number < 600000) {
      settings.slow_interval = std::chrono::milliseconds(number);
    } else if (key == "target" && number > 0 && number < 65536) {
      targets.push_back(static_cast<uint16_t>(number));
    } else if (key == "concurrent" && number > 0 && number <= 1024) {
      flood.concurrent = number;
    } else if (key == "total" && number > 0 && number <= 100000) {
      flood.total = number;
    } else {
      std::fprintf(stderr, "bad option %s\n", option.c_str());
      return 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (kind == "flood") {
    std::vector<std::unique_ptr<testsupport::qvl::ConnectionFlooder>> flooders;
    for (uint16_t target : targets) {
      flooders.push_back(std::make_unique<testsupport::qvl::ConnectionFlooder>(flood));
      if (!flooders.back()->Start("127.0.0.1", target)) {
        std::fprintf(stderr, "cannot flood 127.0.0.1:%u from %s\n", target, own.c_str());
        return 1;
      }
    }
    std::printf("ready %s\n", own.c_str());
    std::fflush(stdout);
    auto status = [&] {
      json list = json::array();
      for (size_t i = 0; i < flooders.size(); ++i) {
        list.push_back({{"port", targets[i]},
                        {"opened", flooders[i]->opened()},
                        {"closed", flooders[i]->closed_by_target()},
                        {"answered", flooders[i]->answered()},
                        {"total", flood.total}});
      }
      WriteStatus(status_file, {{"kind", kind}, {"address", own}, {"targets", list}});
    };
    while (g_stop == 0) {
      status();
      std::this_thread::sleep_for(1s);
    }
    for (auto& flooder : flooders) flooder->Stop();
    status();
    return 0;
  }

  if (kind == "slow") {
    settings.kind = Kind::kSlow;
  } else if (kind == "silent") {
    settings.kind = Kind::kSilent;
  } else if (kind == "corrupt") {
    settings.kind = Kind::kCorrupt;
  } else if (kind == "other_file") {
    settings.kind = Kind::kOtherFile;
  } else if (kind == "partial") {
    settings.kind = Kind::kPartial;
  } else if (kind == "unrequested") {
    settings.kind = Kind::kUnrequested;
  } else {
    return Usage(argv[0]);
  }
  if (settings.id.empty() || (ReadsMedia(settings.kind) && settings.media.empty())) {
    std::fprintf(stderr, "%s needs id=<id>%s\n", kind.c_str(), ReadsMedia(settings.kind) ? " and media=<folder>" : "");
    return 2;
  }
  uint16_t bound = 0;
  const int listener = testsupport::qvl::ListenLoopback(own, port, bound);
  if (listener < 0) {
    std::fprintf(stderr, "cannot listen on %s:%u\n", own.c_str(), port);
    return 1;
  }
  testsupport::qvl::ConnectionThreads connections;
  connections.Start(listener, kMaxConnections, [&settings](testsupport::qvl::ConnectionThreads::Connection& c) {
    const int fd = dup(c.fd);
    if (fd < 0) return;
    Session(settings, fd).Run();
  });
  std::printf("ready %s:%u\n", own.c_str(), bound);
  std::fflush(stdout);
  auto status = [&] {
    WriteStatus(
        status_file,
        {{"kind", kind}, {"address", own}, {"port", bound}, {"id", settings.id}, {"connections", ConnectionsJson()}});
  };
  while (g_stop == 0) {
    status();
    std::this_thread::sleep_for(1s);
  }
  connections.Stop();
  status();
  return 0;
}
