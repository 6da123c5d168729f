// One engine process whose channel sends through a real scheduler: a fake channel (for
// the peer manager, the routing and the session keys) whose handshake jobs, HAVE, piece
// requests and piece responses go through vesk::Scheduler. Pieces travel sealed with
// AES-256-GCM under the pair's session key. Segment bytes are a pure function of the
// segment index, so the receiving side checks what it opened against what was sent.
//
// Start-up, status file and stop as in node_runtime.h; its settings file is
// scheduler_node.json: {"channel_id", "start_index", "piece_size", "segments":
// [{"index", "size"}...] complete at start, "late_segments": [{"index", "size",
// "after_ms", "trigger"}...] completed one after another, each `after_ms` after the first
// peer became active and a file named `trigger` (default "complete_late") appeared in the
// working folder, "scheduler": {...}, "peer_manager": {...}}. Its status shows, per
// segment it fetched, when it asked for it and when it had it (monotonic microseconds),
// and the stages the transfer bench prints. A fetched segment is checked against what
// was sent once it is whole, after its completion stamp: the check is the helper's own
// and no part of the transfer it times.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_channel.h"
#include "node_runtime.h"
#include "peer/peer_message.h"
#include "scheduler/scheduler.h"
#include "util/aes.h"

namespace {

using nlohmann::json;

int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t EpochUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bytes of a segment, the same in every process; no two 256-byte runs of a segment
// alike.
vesk::Bytes SegmentBytes(uint32_t index, uint32_t size) {
  vesk::Bytes bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(index * 31 + i * 7 + (i >> 8) + (i >> 16) * 13);
  return bytes;
}

class SchedulerChannel : public vesk::test::FakeChannel {
 public:
  SchedulerChannel(Options options, const json& settings)
      : FakeChannel(options),
        piece_size_(settings.value("piece_size", 65536u)),
        scheduler_(options.channel_id, &scheduler_config_, Environment(options.identity)) {
    const json scheduler = settings.value("scheduler", json::object());
    scheduler_config_.have_transfer_immediate_count = scheduler.value("have_transfer_immediate_count", 2u);
    scheduler_config_.have_transfer_timeout = scheduler.value("have_transfer_timeout", 100u);
    scheduler_config_.piece_download_timeout = scheduler.value("piece_download_timeout", 300u);
  }
  ~SchedulerChannel() override { Stop(); }

  void StartScheduler(uint32_t start_index) { scheduler_.Start(start_index); }

  // The peer manager let the peer go: so does the scheduler's table (its requests are
  // offered to others once they time out).
  void OnPeerRemoved(std::string_view peer_id) override {
    FakeChannel::OnPeerRemoved(peer_id);
    scheduler_.peer_table().Remove(std::string(peer_id));
    std::lock_guard guard(lock_);
    removed_.insert(std::string(peer_id));
  }

  // A segment of this node's own: made, then completed.
  void Complete(uint32_t index, uint32_t size) { Complete(index, SegmentBytes(index, size), SteadyUs()); }

  // A whole segment, complete since `completed_us`.
  void Complete(uint32_t index, vesk::Bytes bytes, int64_t completed_us) {
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    {
      std::lock_guard guard(lock_);
      segments_[index] = std::move(bytes);
      completed_at_[index] = EpochMs();
      completed_us_[index] = completed_us;
    }
    auto context = std::make_shared<vesk::SegmentContext>(index, size, 2000, false, 0, vesk::SegmentSource::Local, 1,
                                                          "segment" + std::to_string(index), "", "");
    scheduler_.OnSegmentCompleted(context);
    scheduler_.DropRequestsBefore(index);
  }

  bool HasActivePeer() const {
    std::lock_guard guard(lock_);
    return !active_.empty();
  }

  json Report() {
    std::lock_guard guard(lock_);
    json status;
    status["start_index"] = scheduler_.start_index();
    json completed = json::array();
    for (const auto& [index, bytes] : segments_) completed.push_back(index);
    status["completed"] = completed;
    status["completed_at"] = json::object();
    for (const auto& [index, at] : completed_at_) status["completed_at"][std::to_string(index)] = at;
    status["completed_us"] = json::object();
    for (const auto& [index, at] : completed_us_) status["completed_us"][std::to_string(index)] = at;
    status["requested_us"] = json::object();
    for (const auto& [index, at] : requested_us_) status["requested_us"][std::to_string(index)] = at;
    status["have_received"] = json::array();
    for (const auto& [index, at] : have_received_) status["have_received"].push_back({{"index", index}, {"at", at}});
    status["mpreq_received"] = mpreq_received_;
    status["preq_received"] = preq_received_;
    status["pres_received"] = pres_received_;
    status["pres_opened"] = pres_opened_;
    status["mismatched"] = mismatched_;
    status["stages"] = stages_;
    status["pending_requests"] = scheduler_.segment_requests()->Segments();
    status["removed_peers"] = removed_;
    status["received"] = received_;  // sender and type of every peer message
    status["capacity"] = json::object();
    for (const std::string& peer : active_)
      if (auto view = scheduler_.peer_table().View(peer)) status["capacity"][peer] = view->capacity;
    return status;
  }

  void OnMessage(vesk::Message message) override {
    const std::string from = message.from;
    const bool from_peer = from != "Tracker" && from != "Scheduler" && from != "Config Server" &&
                           from != "FennLive Server" && from != "Yarro Server" && from != "Vasp";
    if (!from_peer) {
      FakeChannel::OnMessage(std::move(message));
      return;
    }
    {
      std::lock_guard guard(lock_);
      received_.push_back({{"from", from}, {"id", message.id}});
    }
    switch (static_cast<vesk::PeerMessageType>(message.id)) {
      case vesk::PeerMessageType::HAVE:
        if (auto have = vesk::DecodeAnnouncement(message)) OnHave(from, *have);
        break;
      case vesk::PeerMessageType::MPREQ:
        if (auto request = vesk::DecodeMultiPieceRequest(message)) {
          std::vector<uint32_t> pieces(request->pieces.begin(), request->pieces.end());
          {
            std::lock_guard guard(lock_);
            mpreq_received_.push_back({{"segment", request->segment_index}, {"pieces", pieces}});
            Asked(request->segment_index, static_cast<uint32_t>(pieces.size()));
          }
          for (uint32_t piece : pieces) {
            Answer(from, request->segment_index, piece);
            Answered(request->segment_index);
          }
        }
        break;
      case vesk::PeerMessageType::PREQ:
        if (auto request = vesk::DecodePieceRequest(message)) {
          {
            std::lock_guard guard(lock_);
            preq_received_.push_back({{"segment", request->segment_index}, {"piece", request->piece_index}});
            Asked(request->segment_index, 1);
          }
          Answer(from, request->segment_index, request->piece_index);
          Answered(request->segment_index);
        }
        break;
      case vesk::PeerMessageType::PRES:
        // Not kept by the fake channel as well: a copy of every piece would grow without
        // end and slow the receive path down.
        if (auto response = vesk::DecodePieceResponse(std::move(message))) OnPiece(from, *response);
        return;
      default:
        break;
    }
    FakeChannel::OnMessage(std::move(message));
  }

 protected:
  void StartHandshake(const std::string& peer_id, uint16_t listening_port, const vesk::Bytes& public_key) override {
    auto key = std::make_shared<const vesk::Bytes>(public_key);
    scheduler_.AddHSREQ(peer_id, listening_port, key, static_cast<uint32_t>(key->size()));
  }

  void AnswerHandshake(const std::string& peer_id, uint32_t peer_start_index, vesk::Bytes encrypted_key) override {
    scheduler_.AddPeer(peer_id);
    {
      std::lock_guard guard(lock_);
      active_.insert(peer_id);
    }
    const uint32_t length = static_cast<uint32_t>(encrypted_key.size());
    scheduler_.AddHSRES(peer_id, peer_start_index, std::move(encrypted_key), length, 0);
  }

 private:
  static vesk::SchedulerEnvironment Environment(const vesk::EngineIdentity& identity) {
    vesk::SchedulerEnvironment environment;
    environment.steady_ns = vesk::SteadyNowNs;
    environment.server_now_us = EpochUs;
    environment.library_version = [version = identity.library_version] { return version; };
    environment.client_id = [id = identity.client_id] { return id; };
    return environment;
  }

  std::optional<std::string> Key(const std::string& peer) const {
    auto key = SessionKey(peer);
    if (!key || key->size() < vesk::kAesKeySize) return std::nullopt;
    return key;
  }

  void OnHave(const std::string& peer, const vesk::Announcement& have) {
    scheduler_.peer_table().Add(peer, have.segment_index);
    bool wanted = false;
    {
      std::lock_guard guard(lock_);
      have_received_.emplace_back(have.segment_index, EpochMs());
      if (!segments_.count(have.segment_index) && have.segment_index >= scheduler_.start_index() &&
          !assembling_.count(have.segment_index)) {
        assembling_[have.segment_index] = Assembly{have.size, std::map<uint32_t, vesk::Bytes>()};
        requested_us_[have.segment_index] = SteadyUs();
        wanted = true;
      }
    }
    if (wanted) scheduler_.AddSREQ(have.segment_index, (have.size + piece_size_ - 1) / piece_size_);
  }

  void Answer(const std::string& peer, uint32_t segment, uint32_t piece) {
    auto key = Key(peer);
    if (!key) return;
    vesk::Bytes sealed;
    const int64_t start = SteadyUs();
    {
      // Sealed straight from the stored segment, as the live channel serves it.
      std::lock_guard guard(lock_);
      FirstAt(segment, "first_request_us", start);
      auto found = segments_.find(segment);
      if (found == segments_.end()) return;
      const uint64_t begin = uint64_t{piece} * piece_size_;
      if (begin >= found->second.size()) return;
      const uint64_t end = std::min<uint64_t>(begin + piece_size_, found->second.size());
      sealed = vesk::SealPiece(std::span<const uint8_t>(found->second).subspan(begin, end - begin),
                               reinterpret_cast<const uint8_t*>(key->data()));
    }
    if (sealed.empty()) return;
    const uint32_t sealed_size = static_cast<uint32_t>(sealed.size());
    scheduler_.AddPRES(peer, segment, piece, sealed_size, std::move(sealed));
    std::lock_guard guard(lock_);
    AddTime(segment, "serve_us", SteadyUs() - start);
    LastAt(segment, "last_queued_us", SteadyUs());
  }

  // Under lock_: a request of `count` pieces came in. When everything asked before was
  // answered already, the time since the last piece went is time spent waiting for it.
  void Asked(uint32_t segment, uint32_t count) {
    const json& entry = Stage(segment);
    if (unanswered_[segment] == 0 && entry.contains("last_queued_us"))
      AddTime(segment, "idle_us", SteadyUs() - entry.at("last_queued_us").get<int64_t>());
    AddTime(segment, "requests", 1);
    unanswered_[segment] += count;
  }

  // One asked piece was answered (or could not be).
  void Answered(uint32_t segment) {
    std::lock_guard guard(lock_);
    --unanswered_[segment];
  }

  // Per-segment stage figures for the transfer bench (monotonic µs; sums of µs).
  json& Stage(uint32_t segment) {
    json& entry = stages_[std::to_string(segment)];
    if (!entry.is_object()) entry = json::object();
    return entry;
  }
  void FirstAt(uint32_t segment, const char* name, int64_t at) {
    json& entry = Stage(segment);
    if (!entry.contains(name)) entry[name] = at;
  }
  void LastAt(uint32_t segment, const char* name, int64_t at) { Stage(segment)[name] = at; }
  void AddTime(uint32_t segment, const char* name, int64_t us) {
    json& entry = Stage(segment);
    entry[name] = entry.value(name, int64_t{0}) + us;
  }

  void OnPiece(const std::string& peer, const vesk::PieceResponse& response) {
    const int64_t start = SteadyUs();
    auto key = Key(peer);
    vesk::Bytes plain;
    if (key && response.piece.size() > vesk::kGcmIvSize) {
      plain.resize(response.piece.size() - vesk::kGcmIvSize);
      if (!vesk::OpenPiece(response.piece, reinterpret_cast<const uint8_t*>(key->data()), plain.data())) plain.clear();
    }
    const uint32_t segment = response.segment_index, piece = response.piece_index;
    bool ok = !plain.empty();
    std::optional<Assembly> whole;
    int64_t completed_us = 0;
    {
      std::lock_guard guard(lock_);
      FirstAt(segment, "first_piece_us", start);
      // From the sender's scheduler building the response to here (one clock on one machine).
      AddTime(segment, "transit_us", EpochUs() - response.server_time_us);
      ++pres_received_;
      auto found = assembling_.find(segment);
      const uint64_t begin = uint64_t{piece} * piece_size_;
      if (found == assembling_.end()) {
        ok = false;
      } else if (ok && begin + plain.size() > found->second.size) {
        ++mismatched_;
        ok = false;
      } else if (ok) {
        ++pres_opened_;
        found->second.pieces[piece] = std::move(plain);
        if (found->second.pieces.size() == (found->second.size + piece_size_ - 1) / piece_size_) {
          whole = std::move(found->second);
          assembling_.erase(found);
        }
      }
      completed_us = SteadyUs();
      AddTime(segment, "open_us", completed_us - start);
    }
    scheduler_.OnPieceResponse(segment, piece, ok, peer);
    if (whole) CheckAndComplete(segment, std::move(*whole), completed_us);
  }

  struct Assembly {
    uint32_t size;
    std::map<uint32_t, vesk::Bytes> pieces;
  };

  // Joins the pieces and compares them with what the sender made: a segment that
  // differs counts its wrong pieces as mismatched and is not kept.
  void CheckAndComplete(uint32_t segment, Assembly whole, int64_t completed_us) {
    const vesk::Bytes expected = SegmentBytes(segment, whole.size);
    vesk::Bytes bytes;
    bytes.reserve(whole.size);
    uint64_t wrong = 0;
    for (const auto& [index, piece] : whole.pieces) {
      // Every piece lies inside the segment (OnPiece saw to it); only a short one can
      // shift those after it.
      const uint64_t begin = uint64_t{index} * piece_size_;
      if (begin != bytes.size() || !std::equal(piece.begin(), piece.end(), expected.begin() + begin)) ++wrong;
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    if (wrong == 0 && bytes.size() == expected.size()) {
      Complete(segment, std::move(bytes), completed_us);
      return;
    }
    std::lock_guard guard(lock_);
    mismatched_ += std::max<uint64_t>(wrong, 1);
  }

  const uint32_t piece_size_;
  vesk::SchedulerConfig scheduler_config_;
  mutable std::mutex lock_;
  std::map<uint32_t, vesk::Bytes> segments_;
  std::map<uint32_t, int64_t> completed_at_;
  std::map<uint32_t, int64_t> completed_us_;
  std::map<uint32_t, int64_t> requested_us_;
  std::map<uint32_t, Assembly> assembling_;
  std::map<uint32_t, uint32_t> unanswered_;  // pieces asked of this node, per segment
  std::vector<std::pair<uint32_t, int64_t>> have_received_;
  json mpreq_received_ = json::array();
  json preq_received_ = json::array();
  json received_ = json::array();
  uint64_t pres_received_ = 0, pres_opened_ = 0, mismatched_ = 0;
  json stages_ = json::object();
  std::set<std::string> active_;
  std::set<std::string> removed_;
  vesk::Scheduler scheduler_;  // last: its loop stops before the rest goes
};

}  // namespace

int main() {
  vesk::test::NodeRuntime node("scheduler_node", "scheduler_node.json");
  if (!node.ok()) return 2;
  const json& settings = node.settings();
  auto channel = std::make_unique<SchedulerChannel>(node.channel_options(), settings);
  node.ApplyPeerManagerSettings(*channel);
  channel->StartScheduler(node.channel_options().start_index);
  for (const json& segment : settings.value("segments", json::array()))
    channel->Complete(segment.value("index", 0u), segment.value("size", 0u));
  if (!channel->Start()) {
    std::fprintf(stderr, "scheduler_node: the channel did not start\n");
    return 3;
  }

  std::thread late([&] {
    for (const json& segment : settings.value("late_segments", json::array())) {
      const std::string trigger = segment.value("trigger", "complete_late");
      while (node.running() && (!channel->HasActivePeer() || !std::filesystem::exists(trigger)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(segment.value("after_ms", 0));
      while (node.running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!node.running()) return;
      channel->Complete(segment.value("index", 0u), segment.value("size", 0u));
    }
  });
  node.ReportUntilStopped([&] {
    json status = channel->Report();
    status["client_id"] = channel->manager().identity().client_id;
    status["listening_port"] = channel->manager().listening_port();
    return status;
  });
  late.join();
  return node.Finish(std::move(channel));
}
