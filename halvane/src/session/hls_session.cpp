/*
 * Pulls segments from a subscriber, one per cycle, and stores each whole and split by track for
 * request threads to fetch. Cycles come from the session's own thread or from calls to RunCycle,
 * and Start has to prepare them. The first init segment must be read before any fragment is taken;
 * later ones arrive among the fragments and open a new period. playlist_lock_ guards what requests
 * read, while run_lock_ guards the stop signal. A session ends on a failed start, the end marker,
 * a stop, or a run of cycles in which no fragment was fetched.
 */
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
    // Setting stopping_ under the lock the worker waits with keeps the wakeup from slipping in
    // between its test and its sleep.
    std::lock_guard<std::mutex> lock(run_lock_);
    running_ = false;
    stopping_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(playlist_lock_);
    segments_.clear();
  }
  wake_.notify_all();
  // Joined before the subscriber is released, because the worker may still be popping from it.
  if (worker_.joinable()) worker_.join();
  subscriber_.reset();
}

void CHLSSession::Start(const FeedRequest& request, int window, std::string start_time) {
  {
    std::lock_guard<std::mutex> lock(playlist_lock_);
    int clamped = window < 1 ? 1 : window;
    playlist_.set_window(clamped);
    // Twice the window, so fragments that have left the playlist can still be fetched for a while:
    // a window of 5 keeps 10.
    map_limit_ = 2 * static_cast<size_t>(clamped);
  }
  start_time_ = std::move(start_time);
  // While a worker is active, a repeated call changes only the window and the start time.
  if (!worker_done_) return;  // the serving worker keeps its subscriber
  // A finished thread stays joinable, and assigning a new one over it would terminate the process.
  if (worker_.joinable()) worker_.join();
  subscriber_ = subscribe_ ? subscribe_(request) : nullptr;
  have_first_init_ = false;
  failed_ = false;
  idle_count_ = kIdleCycles;
  running_ = true;
  worker_done_ = false;
  // Started last, since its first cycle reads these fields and may clear running_ again.
  if (worker_mode_ == Worker::kThread) worker_ = std::thread([this] { Work(); });
}

void CHLSSession::Work() {
  while (RunCycle()) {
    std::unique_lock<std::mutex> lock(run_lock_);
    // Waits up to 100 ms between cycles, so at most one segment is taken in that time; a stop ends
    // the wait early.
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
  // running_ is cleared before the bytes are dropped, so new requests are refused first. One
  // already past that test finds an empty piece and gets null. The test precedes the decrement: a
  // count of 0 falls to -1 in this cycle, and the next one ends the session.
  if (idle_count_.load() < 0) {
    running_ = false;
    ReleaseSubscriber();
    DropStoredBytes();
    worker_done_ = true;
    return false;
  }
  // Nobody can ask for a fragment before two exist: the count runs only from then on.
  if (fragments_stored_ >= 2) idle_count_.fetch_sub(1);
  return true;
}

// Takes at most one segment. An empty queue is no error: the cycle ends and the next one asks
// again.
CHLSSession::Step CHLSSession::TakeOne() {
  if (!subscriber_) {
    failed_ = true;
    running_ = false;
    return Step::kEnd;
  }
  if (!have_first_init_) {
    std::unique_ptr<Segment> init = subscriber_->PopInitSegment();
    if (!init) return Step::kGoOn;
    if (!AddInitSegment(std::move(init), true)) {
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
    have_first_init_ = true;
    return Step::kGoOn;
  }
  std::unique_ptr<Segment> segment = subscriber_->PopMediaSegment();
  if (!segment) {
    // An empty queue means the backlog is used up, but only once a fragment has been stored;
    // before that the feed has merely not begun.
    if (fragments_stored_ > 0) caught_up_ = true;
    return Step::kGoOn;
  }
  // running_ stays set here, so the fragments already stored can still be fetched after the
  // program's end.
  if (IsEndMarker(segment->bytes)) {
    caught_up_ = true;  // nothing more comes
    std::lock_guard<std::mutex> lock(playlist_lock_);
    playlist_.AppendEndList();
    return Step::kEnd;
  }
  // A fragment that cannot be read is dropped and the session goes on.
  AddMediaSegment(std::move(segment));
  return Step::kGoOn;
}

namespace {

// The enum's values double as slots in the arrays held per track.
constexpr size_t Index(Track track) { return static_cast<size_t>(track); }
constexpr Track kSplitTracks[] = {Track::kVideo, Track::kAudio};

// For the split tracks only: anything but the video yields the audio's id.
std::optional<uint32_t> IdOf(const TrackIds& ids, Track track) {
  return track == Track::kVideo ? ids.video : ids.audio;
}

// 500000 bytes over 180000 ticks at 90000 are 4000 kbit in 2 s, so 2000. Rounding up never
// understates the rate, no duration gives 0, and the cap keeps the cast in range. The timescale
// must not be 0.
int32_t Kbps(size_t bytes, uint64_t ticks, uint32_t timescale) {
  const double seconds = static_cast<double>(ticks) / timescale;
  const double kbps = seconds > 0 ? std::ceil(static_cast<double>(bytes) * 8 / 1000 / seconds) : 0;
  return static_cast<int32_t>(std::min(kbps, double{INT32_MAX}));
}

// Shared ownership lets a request go on sending bytes that the window has dropped in the meantime.
SharedSegment Shared(std::vector<uint8_t> bytes) { return std::make_shared<const Segment>(Segment{std::move(bytes)}); }

}  // namespace

// The split runs outside playlist_lock_: request threads do not wait for it.
bool CHLSSession::AddInitSegment(std::unique_ptr<Segment> segment, bool first) {
  // Comes before any member is changed, so a refused segment leaves the session as it was.
  auto timescale = ReadInitTimescale(segment->bytes);
  if (!timescale) return false;
  TrackSegments pieces;
  track_ids_ = FindTracks(segment->bytes);
  // A track's slot stays 0 when it has no usable init segment, and its fragments are then not
  // split.
  timescales_ = {*timescale, 0, 0};
  for (Track track : kSplitTracks) {
    const std::optional<uint32_t> id = IdOf(track_ids_, track);
    auto piece = id ? InitSegmentOfTrack(segment->bytes, *id) : std::nullopt;
    if (!piece) continue;
    timescales_[Index(track)] = ReadInitTimescale(*piece).value_or(0);
    pieces[Index(track)] = Shared(std::move(*piece));
  }
  // Moved only now, as the splitting above reads the segment's bytes.
  pieces[Index(Track::kMuxed)] = SharedSegment(std::move(segment));
  StreamInfo info = subscriber_->GetMediaInfo();
  std::lock_guard<std::mutex> lock(playlist_lock_);
  // A later init segment without codec information keeps what was known before.
  if (first || !info.codecs.empty()) media_info_ = std::move(info);
  const uint32_t number = init_counter_++;
  // Held back until a fragment arrives to give its start. A second init segment before then
  // replaces it, so no period without fragments is listed.
  next_period_ = Period{number, 0, media_info_, 0, timescales_};
  inits_.emplace_back(number, std::move(pieces));
  // Only the newest can still be named by the window's map entries.
  while (inits_.size() > kMaxInitSegments) inits_.pop_front();
  // The first init segment needs no entry, because the playlist's header begins with init_0.mp4.
  if (!first) playlist_.AddEntry(HlsLivePlaylist::EntryKind::kMap, "init_" + std::to_string(number) + ".mp4", 0);
  return true;
}

bool CHLSSession::AddMediaSegment(std::unique_ptr<Segment> segment) {
  // Init segments also come through the media queue when the stream changes; they take the other
  // path and store no fragment.
  if (LooksLikeInitSegment(segment->bytes)) return AddInitSegment(std::move(segment), false);
  auto timing = ReadFragmentTiming(segment->bytes);
  const uint32_t timescale = timescales_[Index(Track::kMuxed)];
  if (!timing || timescale == 0) return false;
  TrackSegments pieces;
  std::array<std::optional<int32_t>, kTrackCount> kbps;
  kbps[Index(Track::kMuxed)] = Kbps(segment->bytes.size(), timing->duration_ticks, timescale);
  // The muxer writes the video's track fragment first; the split one tells it for sure.
  double media_seconds = static_cast<double>(timing->decode_time.value_or(0)) / timescale;
  for (Track track : kSplitTracks) {
    const size_t i = Index(track);
    const std::optional<uint32_t> id = IdOf(track_ids_, track);
    auto piece = id && timescales_[i] != 0 ? FragmentOfTrack(segment->bytes, *id) : std::nullopt;
    auto piece_timing = piece ? ReadFragmentTiming(*piece) : std::nullopt;
    // A track that cannot be split leaves its slot null, while the muxed fragment is stored all
    // the same.
    if (!piece_timing) continue;
    kbps[i] = Kbps(piece->size(), piece_timing->duration_ticks, timescales_[i]);
    if (track == Track::kVideo && piece_timing->decode_time) {
      media_seconds = static_cast<double>(*piece_timing->decode_time) / timescales_[i];
    }
    pieces[i] = Shared(std::move(*piece));
  }
  pieces[Index(Track::kMuxed)] = SharedSegment(std::move(segment));
  const double duration = static_cast<double>(timing->duration_ticks) / timescale;
  std::lock_guard<std::mutex> lock(playlist_lock_);
  for (size_t i = 0; i < kTrackCount; ++i) {
    if (!kbps[i]) continue;
    recent_kbps_[i].push_back(*kbps[i]);
    while (recent_kbps_[i].size() > map_limit_) recent_kbps_[i].pop_front();
  }
  // A repeated sequence number replaces the stored pieces.
  segments_[timing->sequence] = std::move(pieces);
  if (!start_sequence_) start_sequence_ = timing->sequence;
  if (!timeline_start_ && timing->sequence >= *start_sequence_) {
    // The start on which this fragment's time would begin just now.
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // A fragment four after the first puts the start at now minus 4 * kTimelineFragmentMs. Late
    // arrivals only push this value later, so the smallest one seen is kept. The test above keeps
    // the difference from wrapping.
    const int64_t start_ms = now_ms - kTimelineFragmentMs * int64_t{timing->sequence - *start_sequence_};
    earliest_start_ms_ = std::min(earliest_start_ms_.value_or(start_ms), start_ms);
  }
  // The map is ordered, so this removes the lowest sequence number.
  if (segments_.size() > map_limit_) segments_.erase(segments_.begin());
  if (next_period_) {
    next_period_->first_sequence = timing->sequence;
    next_period_->media_start_seconds = media_seconds;
    periods_.push_back(std::move(*next_period_));
    next_period_.reset();
  }
  // A period whose every fragment has left is no longer told.
  while (periods_.size() > 1 && periods_[1].first_sequence <= segments_.begin()->first) periods_.pop_front();
  // Added under the same lock as the pieces, so no request sees a playlist naming a fragment not
  // yet stored.
  playlist_.AddEntry(HlsLivePlaylist::EntryKind::kMedia, std::to_string(timing->sequence) + ".m4s", duration);
  ++fragments_stored_;
  return true;
}

void CHLSSession::ReleaseSubscriber() { subscriber_.reset(); }

void CHLSSession::DropStoredBytes() {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  // Only the bytes go; the keys stay, so counts and sequence numbers are still answered. Memory is
  // freed once the last request lets go of its piece.
  for (auto& [sequence, pieces] : segments_) pieces = {};
  for (auto& [number, pieces] : inits_) pieces = {};
}

size_t CHLSSession::StoredBytes() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  size_t bytes = 0;
  // Split pieces are copies, so they count in addition to the muxed segment they came from.
  auto add = [&bytes](const TrackSegments& pieces) {
    for (const SharedSegment& piece : pieces) bytes += piece ? piece->bytes.size() : 0;
  };
  for (const auto& [sequence, pieces] : segments_) add(pieces);
  for (const auto& [number, pieces] : inits_) add(pieces);
  return bytes;
}

SharedSegment CHLSSession::GetInitSegment(uint32_t number, Track track) const {
  if (!running_) return nullptr;
  std::lock_guard<std::mutex> lock(playlist_lock_);
  for (const auto& [stored, pieces] : inits_) {
    if (stored == number) return pieces[Index(track)];
  }
  return nullptr;
}

SharedSegment CHLSSession::GetMediaSegment(uint32_t sequence, Track track) {
  if (!running_) return nullptr;
  std::lock_guard<std::mutex> lock(playlist_lock_);
  auto found = segments_.find(sequence);
  if (found == segments_.end() || !found->second[Index(track)]) return nullptr;
  // Reached only when a piece is found: asking for missing fragments, or for init segments, does
  // not prolong the session.
  KeepAlive();
  return found->second[Index(track)];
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

std::optional<int64_t> CHLSSession::FixTimelineStart() {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  // The first call after a fragment has arrived fixes the start for good, and later fragments no
  // longer move the estimate. At 100.4 s with an estimate of 97.3 s, latest is 99 and earliest 98,
  // so 98 is taken. The upper limit keeps the start at least a second in the past.
  if (!timeline_start_ && earliest_start_ms_) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t latest = std::chrono::floor<std::chrono::seconds>(now).count() - 1;
    const int64_t earliest = std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(*earliest_start_ms_)).count();
    timeline_start_ = std::min(earliest, latest);
  }
  return timeline_start_;
}

std::optional<uint32_t> CHLSSession::FirstSequence() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  if (segments_.empty()) return std::nullopt;
  return segments_.begin()->first;
}

int32_t CHLSSession::MeasuredBitrateKbps(Track track) const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  const std::deque<int32_t>& kbps = recent_kbps_[Index(track)];
  // The peak of the recent fragments, not their mean, and 0 until one has been measured.
  return kbps.empty() ? 0 : *std::max_element(kbps.begin(), kbps.end());
}

std::vector<CHLSSession::Period> CHLSSession::Periods() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  // A copy, so the caller can walk it without the lock while the worker adds and removes periods.
  return {periods_.begin(), periods_.end()};
}

StreamInfo CHLSSession::media_info() const {
  std::lock_guard<std::mutex> lock(playlist_lock_);
  return media_info_;
}

}  // namespace halvane
