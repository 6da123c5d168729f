#include "session/hls_session.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "session/fmp4_reader.h"

namespace halvane {

CHLSSession::CHLSSession(SubscribeFunction subscribe, Worker worker)
    : subscribe_(std::move(subscribe)), worker_mode_(worker) {}

CHLSSession::~CHLSSession() {
  {
    std::lock_guard<std::mutex> lock(run_lock_);
    running_ = false;
    stopping_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(playlist_lock_);
    segments_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  subscriber_.reset();
}

void CHLSSession::Start(const FeedRequest& request, int window, std::string start_time) {
  {
    std::lock_guard<std::mutex> lock(playlist_lock_);
    int clamped = window < 1 ? 1 : window;
    playlist_.set_window(clamped);
    map_limit_ = 2 * static_cast<size_t>(clamped);
  }
  start_time_ = std::move(start_time);
  if (!worker_done_) return;  // the serving worker keeps its subscriber
  if (worker_.joinable()) worker_.join();
  subscriber_ = subscribe_ ? subscribe_(request) : nullptr;
  have_first_init_ = false;
  failed_ = false;
  idle_count_ = kIdleCycles;
  running_ = true;
  worker_done_ = false;
  if (worker_mode_ == Worker::kThread) worker_ = std::thread([this] { Work(); });
}

void CHLSSession::Work() {
  while (RunCycle()) {
    std::unique_lock<std::mutex> lock(run_lock_);
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
    if (stopping_) break;
  }
}

bool CHLSSession::RunCycle() {
  if (worker_done_) return false;
  if (TakeOne() == Step::kEnd) {
    worker_done_ = true;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(run_lock_);
    if (stopping_) {
      worker_done_ = true;
      return false;
    }
  }
  if (idle_count_.load() < 0) {
    running_ = false;
    ReleaseSubscriber();
    worker_done_ = true;
    return false;
  }
  // Nobody can ask for a fragment before two exist: the count runs only from then on.
  if (fragments_stored_ >= 2) idle_count_.fetch_sub(1);
  return true;
}

CHLSSession::Step CHLSSession::TakeOne() {
  if (!subscriber_) {
    failed_ = true;
    running_ = false;
    return Step::kEnd;
  }
  if (!have_first_init_) {
    std::unique_ptr<Segment> init = subscriber_->PopInitSegment();
    if (!init) return Step::kGoOn;
    auto timescale = ReadInitTimescale(init->bytes);
    if (!timescale) {
      // The failure marker, or nothing a player could use: the program is over for us.
      failed_ = true;
      running_ = false;
      {
        std::lock_guard<std::mutex> lock(playlist_lock_);
        playlist_.AppendEndList();
      }
      ReleaseSubscriber();
      return Step::kEnd;
    }
    timescale_ = *timescale;
    have_first_init_ = true;
    StreamInfo info = subscriber_->GetMediaInfo();
    std::lock_guard<std::mutex> lock(playlist_lock_);
    media_info_ = std::move(info);
    AddInitSegment(SharedSegment(std::move(init)));
    return Step::kGoOn;
  }
  std::unique_ptr<Segment> segment = subscriber_->PopMediaSegment();
  if (!segment) return Step::kGoOn;
  if (IsEndMarker(segment->bytes)) {
    std::lock_guard<std::mutex> lock(playlist_lock_);
    playlist_.AppendEndList();
    return Step::kEnd;
  }
  AddMediaSegment(std::move(segment));
  return Step::kGoOn;
}

// Under playlist_lock_.
void CHLSSession::AddInitSegment(SharedSegment segment) {
  inits_.emplace_back("init_" + std::to_string(init_counter_++) + ".mp4", std::move(segment));
  // Only the newest can still be named by the window's map entries.
  while (inits_.size() > kMaxInitSegments) inits_.pop_front();
}

bool CHLSSession::AddMediaSegment(std::unique_ptr<Segment> segment) {
  if (LooksLikeInitSegment(segment->bytes)) {
    auto timescale = ReadInitTimescale(segment->bytes);
    if (!timescale) return false;
    timescale_ = *timescale;
    StreamInfo info = subscriber_->GetMediaInfo();
    std::lock_guard<std::mutex> lock(playlist_lock_);
    if (!info.codecs.empty()) media_info_ = std::move(info);
    AddInitSegment(SharedSegment(std::move(segment)));
    playlist_.AddEntry(HlsLivePlaylist::EntryKind::kMap, inits_.back().first, 0);
    return true;
  }
  auto timing = ReadFragmentTiming(segment->bytes);
  if (!timing || timescale_ == 0) return false;
  double duration = static_cast<double>(timing->duration_ticks) / timescale_;
  const double kbps = duration > 0 ? std::ceil(static_cast<double>(segment->bytes.size()) * 8 / 1000 / duration) : 0;
  std::lock_guard<std::mutex> lock(playlist_lock_);
  recent_kbps_.push_back(static_cast<int32_t>(std::min(kbps, double{INT32_MAX})));
  while (recent_kbps_.size() > map_limit_) recent_kbps_.pop_front();
  segments_[timing->sequence] = SharedSegment(std::move(segment));
  if (!start_sequence_) {
    start_sequence_ = timing->sequence;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    start_fragment_time_ = std::chrono::ceil<std::chrono::seconds>(since_epoch).count();
  }
  if (segments_.size() > map_limit_) segments_.erase(segments_.begin());
  playlist_.AddEntry(HlsLivePlaylist::EntryKind::kMedia, std::to_string(timing->sequence) + ".m4s", duration);
  ++fragments_stored_;
  return true;
}

void CHLSSession::ReleaseSubscriber() { subscriber_.reset(); }

SharedSegment CHLSSession::GetInitSegment(const std::string& name) const {
  if (!running_ || name.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(playlist_lock_);
  for (const auto& [stored_name, segment] : inits_) {
    if (stored_name == name) return segment;
  }
  return nullptr;
}

SharedSegment CHLSSession::GetMediaSegment(uint32_t sequence) {
  if (!running_) return nullptr;
  std::lock_guard<std::mutex> lock(playlist_lock_);
  auto found = segments_.find(sequence);
  if (found == segments_.end()) return nullptr;
  KeepAlive();
  return found->second;
}

size_t CHLSSession::MediaSegmentCount() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  return segments_.size();
}

std::string CHLSSession::PlaylistText() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  return playlist_.text();
}

std::optional<uint32_t> CHLSSession::StartSequence() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  return start_sequence_;
}

std::optional<uint32_t> CHLSSession::LastSequence() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  if (segments_.empty()) return std::nullopt;
  return segments_.rbegin()->first;
}

std::optional<int64_t> CHLSSession::StartFragmentTime() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  return start_fragment_time_;
}

std::optional<uint32_t> CHLSSession::FirstSequence() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  if (segments_.empty()) return std::nullopt;
  return segments_.begin()->first;
}

int32_t CHLSSession::MeasuredBitrateKbps() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  return recent_kbps_.empty() ? 0 : *std::max_element(recent_kbps_.begin(), recent_kbps_.end());
}

StreamInfo CHLSSession::media_info() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  return media_info_;
}

}  // namespace halvane
