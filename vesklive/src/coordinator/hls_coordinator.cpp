#include "coordinator/hls_coordinator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <vector>

#include "coordinator/https_get.h"
#include "core/logger.h"
#include "wex/scope_exit.h"

namespace vesk {
namespace {

// Names kept at least; a longer window keeps twice its size so that a player reading a
// slightly older playlist still finds its segment in the engine.
constexpr size_t kAnnouncedMinimum = 10;

uint32_t DurationMicros(double seconds) {
  double micros = seconds * 1000000.0;
  if (!(micros > 0)) return 0;
  if (micros >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(micros);
}

}  // namespace

HLSCoordinator::HLSCoordinator(std::string id, std::shared_ptr<EngineLink> link, Clock clock)
    : id_(std::move(id)), link_(std::move(link)), clock_(clock ? std::move(clock) : Clock(wex::SteadyNowNs)) {
  last_touch_ns_ = clock_();
  link_->RegisterCoordinator(this, id_);
}

HLSCoordinator::~HLSCoordinator() {
  VLOG_INFO << "[Release] " << id_;
  // No reply can be handed over once this returns (the bridge holds its registry mutex).
  link_->UnregisterCoordinator(this, id_);
  subscriber_.reset();
}

void HLSCoordinator::SetLocation(std::string location, std::string playlist_name) {
  OriginStreamConfig settings = link_->HlsSettings();
  std::lock_guard lock(lock_);
  location_ = std::move(location);
  playlist_name_ = std::move(playlist_name);
  int32_t hold_back = static_cast<int32_t>(std::min<uint32_t>(settings.segment_delay_time / 1000, 1000));
  playlist_.set_hold_back(hold_back);
  playlist_.set_window(hold_back + 5);
}

void HLSCoordinator::Touch() {
  std::lock_guard lock(lock_);
  last_touch_ns_ = clock_();
}

bool HLSCoordinator::IsExpired() const {
  OriginStreamConfig settings = link_->HlsSettings();
  std::lock_guard lock(lock_);
  if (stream_ == StreamState::kUnknown && !refreshing_) return true;
  return clock_() - last_touch_ns_ > int64_t{settings.service_lifetime} * 1000000;
}

PlaylistResult HLSCoordinator::GetPlaylist() {
  Touch();
  OriginStreamConfig settings = link_->HlsSettings();
  std::lock_guard gate(refresh_gate_);
  // While a refresh runs the stream is not given up, whatever it ends in.
  const auto set_refreshing = [this](bool value) {
    std::lock_guard lock(lock_);
    refreshing_ = value;
  };
  set_refreshing(true);
  wex::ScopeExit refreshed([&] { set_refreshing(false); });
  UpdateMetadata(settings);
  return PostProcessMetadata(settings);
}

void HLSCoordinator::UpdateMetadata(const OriginStreamConfig& settings) {
  std::string path;
  bool update = false;
  {
    std::lock_guard lock(lock_);
    path = location_ + playlist_name_;
    update = ok_;
  }
  link_->RequestMedia(settings.domain, path, id_, update);
  {
    // A reply that came late for the previous refresh ends this wait at once.
    std::unique_lock lock(lock_);
    signal_.wait_for(lock, std::chrono::milliseconds(settings.meta_timeout), [this] { return ready_; });
    ready_ = false;
    // Once the bridge has answered, a slow refresh reuses its last body; while it never
    // has, each refresh fetches directly, or a live stream would stop at its first text.
    if (!body_.empty() && ok_) {
      VLOG_INFO << "[player][m3u8] <<   vesklib";
      return;
    }
  }
  VLOG_INFO << "[player][m3u8] <httplib>   >> " << settings.domain << path;
  std::string fetched;
  int status = HttpsGet(settings.domain, fetched, path);
  if (status == 200 && !fetched.empty()) {
    VLOG_INFO << "[player][m3u8] <httplib> <<   200";
    std::lock_guard lock(lock_);
    body_ = std::move(fetched);
  } else {
    VLOG_ERROR_C("httplib", id_) << "[player][m3u8] <httplib> <<   " << status;
    // Below 100: the HTTP library's own error, no answer of the origin.
    if (status >= 100) {
      std::lock_guard lock(lock_);
      origin_answered_ = true;
    }
  }
}

PlaylistResult HLSCoordinator::PostProcessMetadata(const OriginStreamConfig& settings) {
  PlaylistResult result;
  std::string path;
  std::string location;
  bool subscribe = false;
  {
    std::lock_guard lock(lock_);
    if (!body_.empty()) {
      result.error = playlist_.Parse(body_);
      origin_answered_ = true;
    }
    if (!playlist_.entries().empty()) {
      stream_ = StreamState::kKnown;
    } else if (stream_ != StreamState::kKnown && origin_answered_) {
      stream_ = StreamState::kUnknown;
    }
    if (result.error || body_.empty()) {
      result.text = rewritten_;
      return result;
    }
    rewritten_ = playlist_.Serialize();
    subscribe = stream_ == StreamState::kKnown && !subscriber_;
    location = location_;
    path = location_ + playlist_name_;
  }

  // The engine channel is made only for a stream the origin has shown to exist.
  std::shared_ptr<EngineSubscription> opened;
  if (subscribe) {
    opened = link_->Subscribe(path, id_);
    if (!opened) VLOG_WARN << "[Request] no engine subscription for " << id_;
  }

  std::optional<uint32_t> start_index;
  std::vector<Announcement> fresh;
  {
    std::lock_guard lock(lock_);
    if (opened) {
      subscriber_ = opened;
      if (playlist_.media_sequence_seen() && playlist_.media_sequence() >= 0) {
        start_index = static_cast<uint32_t>(playlist_.media_sequence());
      }
    }
    size_t capacity = std::max(kAnnouncedMinimum, 2 * static_cast<size_t>(playlist_.window()));
    for (const CHLSPlaylist::Entry& entry : playlist_.entries()) {
      if (entry.sequence < 0 || entry.sequence > std::numeric_limits<uint32_t>::max()) {
        VLOG_ERROR_C("agent", id_) << "[RequestTS]\t sequence out of range\t" << entry.sequence;
        continue;
      }
      auto known = announced_.find(entry.sequence);
      bool is_new = known == announced_.end() || known->second != entry.uri;
      if (is_new) {
        announced_[entry.sequence] = entry.uri;
        while (announced_.size() > capacity) announced_.erase(announced_.begin());
      }
      // A subscription opened late learns every entry still held.
      if (is_new || opened) {
        fresh.push_back({static_cast<uint32_t>(entry.sequence), entry.uri, DurationMicros(entry.duration)});
      }
    }
    result.text = rewritten_;
  }

  if (start_index) link_->InitializeStartIndex(id_, *start_index);
  for (const Announcement& a : fresh) {
    link_->AddContext(id_, a.index, a.name, "", settings.domain + location + a.name, a.duration_us);
    VLOG_INFO << "[RequestTS]\t vesk add context\t" << id_ << "\t" << a.index;
  }
  return result;
}

std::optional<uint32_t> HLSCoordinator::FindIndexLocked(std::string_view name) const {
  // The newest first: a name the origin reused belongs to its latest sequence.
  for (auto it = announced_.rbegin(); it != announced_.rend(); ++it) {
    if (it->second == name) return static_cast<uint32_t>(it->first);
  }
  return std::nullopt;
}

std::optional<uint32_t> HLSCoordinator::AnnouncedIndex(std::string_view name) const {
  std::lock_guard lock(lock_);
  return FindIndexLocked(name);
}

std::string HLSCoordinator::GetChunk(std::string_view stripped_path) {
  OriginStreamConfig settings = link_->HlsSettings();
  std::optional<uint32_t> index;
  std::shared_ptr<EngineSubscription> subscriber;
  {
    std::lock_guard lock(lock_);
    if (!stripped_path.starts_with(location_)) {
      VLOG_ERROR_C("agent", id_) << "[player][ ts ] <<   \tnot this stream " << stripped_path;
      return {};
    }
    index = FindIndexLocked(stripped_path.substr(location_.size()));
    subscriber = subscriber_;
  }
  if (index && subscriber) {
    if (std::unique_ptr<Chunk> chunk = subscriber->GetSegment(*index, settings.segment_timeout)) {
      VLOG_INFO << "[player][ ts ] <<   vesklib \t" << *index;
      return std::string(chunk->bytes.begin(), chunk->bytes.end());
    }
  }
  // Not (or no longer) announced, or the engine had nothing in time: the origin serves
  // whatever it still holds.
  return GetChunkByHTTPLIB(stripped_path, index ? *index : hls_numbers::SegmentNumberOfName(stripped_path));
}

std::string HLSCoordinator::GetChunkByHTTPLIB(std::string_view stripped_path, uint32_t index) {
  OriginStreamConfig settings = link_->HlsSettings();
  VLOG_INFO << "                \t vesklib failed : " << index;
  VLOG_INFO << "[player][ ts ] <httplib>   >> " << settings.domain << stripped_path;
  std::string result;
  int status = HttpsGet(settings.domain, result, stripped_path);
  if (status == 200) {
    link_->SendBufferLog(id_, index, static_cast<uint32_t>(std::min<size_t>(result.size(), UINT32_MAX)));
    VLOG_INFO << "[player][ ts ] <httplib> <<   " << index;
  } else {
    VLOG_ERROR_C("httplib", id_) << "[player][ ts ] <httplib> <<   " << status << " \t" << index;
    result.clear();
  }
  return result;
}

void HLSCoordinator::OnResponse(std::string_view body) {
  {
    std::lock_guard lock(lock_);
    body_.assign(body);
    ready_ = true;
    ok_ = true;
  }
  signal_.notify_all();
}

void HLSCoordinator::OnFailed() {
  {
    std::lock_guard lock(lock_);
    ready_ = true;
    origin_answered_ = true;  // the origin gave a status other than 200
  }
  signal_.notify_all();
}

std::function<std::shared_ptr<Coordinator>(const StreamPath&)> HLSCoordinatorFactory(std::shared_ptr<EngineLink> link,
                                                                                     size_t limit) {
  auto alive = std::make_shared<std::atomic<size_t>>(0);
  return [link = std::move(link), alive, limit](const StreamPath& path) -> std::shared_ptr<Coordinator> {
    if (alive->load() >= limit) {
      VLOG_ERROR_C("agent", path.key) << "[player][m3u8] no coordinator: " << limit << " streams are open";
      return nullptr;
    }
    auto coordinator = std::make_unique<HLSCoordinator>(path.key, link);
    ++*alive;
    return std::shared_ptr<Coordinator>(coordinator.release(), [alive](Coordinator* gone) {
      delete gone;
      --*alive;
    });
  };
}

}  // namespace vesk
