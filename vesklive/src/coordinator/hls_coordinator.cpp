#include "coordinator/hls_coordinator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "coordinator/https_get.h"
#include "core/logger.h"

namespace vesk {
namespace {

// Names kept at least; a longer window keeps twice its size so that a player reading a
// slightly older playlist still finds its segment.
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
  std::unique_lock lock(lock_);
  location_ = std::move(location);
  playlist_name_ = std::move(playlist_name);
  int32_t hold_back = static_cast<int32_t>(std::min<uint32_t>(settings.segment_delay_time / 1000, 1000));
  playlist_.set_hold_back(hold_back);
  playlist_.set_window(hold_back + 5);
}

void HLSCoordinator::Touch() {
  std::unique_lock lock(lock_);
  last_touch_ns_ = clock_();
}

bool HLSCoordinator::IsExpired() const {
  OriginStreamConfig settings = link_->HlsSettings();
  std::shared_lock lock(lock_);
  return clock_() - last_touch_ns_ > int64_t{settings.service_lifetime} * 1000000;
}

PlaylistResult HLSCoordinator::GetPlaylist() {
  Touch();
  OriginStreamConfig settings = link_->HlsSettings();
  std::unique_lock lock(lock_);
  UpdateMetadata(lock, settings);
  PlaylistResult result;
  result.error = PostProcessMetadata(settings);
  result.text = rewritten_;
  return result;
}

void HLSCoordinator::UpdateMetadata(std::unique_lock<std::shared_mutex>& lock, const OriginStreamConfig& settings) {
  std::string path = location_ + playlist_name_;
  if (!subscriber_) {
    subscriber_ = link_->Request(settings.domain, path, id_);
  } else {
    link_->RequestMedia(settings.domain, path, id_, /*update=*/ok_);
  }
  // A reply that came late for the previous refresh ends this wait at once.
  signal_.wait_for(lock, std::chrono::milliseconds(settings.meta_timeout), [this] { return ready_; });
  ready_ = false;

  // Once the bridge has answered, a slow refresh reuses its last body; while it never
  // has, each refresh fetches directly, or a live stream would stop at its first text.
  if (!body_.empty() && ok_) {
    VLOG_INFO << "[player][m3u8] <<   vesklib";
    return;
  }
  VLOG_INFO << "[player][m3u8] <httplib>   >> " << settings.domain << path;
  std::string fetched;
  int status = HttpsGet(settings.domain, fetched, path);
  if (status == 200 && !fetched.empty()) {
    body_ = std::move(fetched);
    VLOG_INFO << "[player][m3u8] <httplib> <<   200";
  } else {
    VLOG_ERROR_C("httplib", id_) << "[player][m3u8] <httplib> <<   " << status;
  }
}

std::optional<std::string> HLSCoordinator::PostProcessMetadata(const OriginStreamConfig& settings) {
  if (body_.empty()) return std::nullopt;
  if (std::optional<std::string> error = playlist_.Parse(body_)) return error;
  rewritten_ = playlist_.Serialize();

  size_t capacity = std::max(kAnnouncedMinimum, 2 * static_cast<size_t>(playlist_.window()));
  for (const CHLSPlaylist::Entry& entry : playlist_.entries()) {
    auto known = announced_.find(entry.sequence);
    if (known != announced_.end() && known->second == entry.uri) continue;
    if (entry.sequence < 0 || entry.sequence > std::numeric_limits<uint32_t>::max()) {
      VLOG_ERROR_C("agent", id_) << "[RequestTS]\t sequence out of range\t" << entry.sequence;
      continue;
    }
    uint32_t index = static_cast<uint32_t>(entry.sequence);
    std::string origin = settings.domain + location_ + entry.uri;
    link_->AddContext(id_, index, entry.uri, "", origin, DurationMicros(entry.duration));
    VLOG_INFO << "[RequestTS]\t vesk add context\t" << id_ << "\t" << index;
    announced_[entry.sequence] = entry.uri;
    while (announced_.size() > capacity) announced_.erase(announced_.begin());
  }
  return std::nullopt;
}

std::optional<uint32_t> HLSCoordinator::FindIndexLocked(std::string_view name) const {
  // The newest first: a name the origin reused belongs to its latest sequence.
  for (auto it = announced_.rbegin(); it != announced_.rend(); ++it) {
    if (it->second == name) return static_cast<uint32_t>(it->first);
  }
  return std::nullopt;
}

std::optional<uint32_t> HLSCoordinator::AnnouncedIndex(std::string_view name) const {
  std::shared_lock lock(lock_);
  return FindIndexLocked(name);
}

std::string HLSCoordinator::GetChunk(std::string_view stripped_path) {
  OriginStreamConfig settings = link_->HlsSettings();
  std::optional<uint32_t> index;
  std::unique_ptr<Chunk> chunk;
  {
    std::shared_lock lock(lock_);
    if (stripped_path.starts_with(location_)) index = FindIndexLocked(stripped_path.substr(location_.size()));
    if (index && subscriber_) chunk = subscriber_->GetSegment(*index, settings.segment_timeout);
  }
  if (!index) {
    VLOG_ERROR_C("agent", id_) << "[player][ ts ] <<   \tnot in the playlist " << stripped_path;
    return {};
  }
  if (chunk) {
    VLOG_INFO << "[player][ ts ] <<   vesklib \t" << *index;
    return std::string(chunk->bytes.begin(), chunk->bytes.end());
  }
  return GetChunkByHTTPLIB(stripped_path, *index);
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
    std::unique_lock lock(lock_);
    body_.assign(body);
    ready_ = true;
    ok_ = true;
  }
  signal_.notify_all();
}

void HLSCoordinator::OnFailed() {
  {
    std::unique_lock lock(lock_);
    ready_ = true;
  }
  signal_.notify_all();
}

}  // namespace vesk
