// CHLSSession: one viewed program of the loopback player server. Its worker takes the
// feed's init segments and fragments, keeps the newest fragments by their sequence
// numbers and every recent init segment by number, each muxed and split into its video
// and its audio track, and keeps the live playlist; the server's request threads read
// them. Owned by the server's session table.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/fmp4_tracks.h"
#include "session/hls_live_playlist.h"
#include "session/segment_feed.h"

namespace halvane {

class CHLSSession {
 public:
  // kManual: no worker thread; the owner (a test's clock) calls RunCycle for each 100 ms.
  enum class Worker { kThread, kManual };

  static constexpr int kIdleCycles = 100;  // of 100 ms each
  static constexpr int kDefaultWindow = 5;
  static constexpr size_t kMaxInitSegments = 32;
  // The manifest's fragments: numbered from the start sequence, one every 2 s.
  static constexpr int64_t kTimelineFragmentMs = 2000;

  explicit CHLSSession(SubscribeFunction subscribe, Worker worker = Worker::kThread);
  ~CHLSSession();
  CHLSSession(const CHLSSession&) = delete;
  CHLSSession& operator=(const CHLSSession&) = delete;

  // Subscribes to the program (an earlier subscriber is released) and starts the worker
  // unless one is still serving.
  void Start(const FeedRequest& request, int window, std::string start_time);

  // One worker cycle without its pause: takes at most one segment, then counts down the
  // idle count. False once the worker has ended (idle stop, end of program, failed feed).
  bool RunCycle();

  // Segments are handed out only while running; a handed-out fragment keeps it alive.
  // Init segment n is the one the playlist names "init_<n>.mp4".
  SharedSegment GetInitSegment(uint32_t number, Track track = Track::kMuxed) const;
  SharedSegment GetMediaSegment(uint32_t sequence, Track track = Track::kMuxed);
  size_t MediaSegmentCount() const;
  // The bytes of the stored fragments and init segments, each track's piece counted.
  size_t StoredBytes() const;
  std::string PlaylistText() const;
  // The smallest stored fragment number, or nothing before the first fragment.
  std::optional<uint32_t> FirstSequence() const;
  // The number of the first fragment the session stored, whose time its start time is:
  // the manifest's start number, which stays while older fragments leave the store.
  std::optional<uint32_t> StartSequence() const;
  // The largest stored fragment number, or nothing before the first fragment.
  std::optional<uint32_t> LastSequence() const;
  // The start of the manifest's timeline, in wall-clock seconds: fragment n's 2 s begin
  // at start + 2 s * (n - start sequence). Set by the first call from the stored
  // fragments' arrival: each one's time begins when it was stored, at the earliest of
  // them (rounded up), so that the number a player reckons for now is a stored fragment,
  // the newest, also after a start that brought a burst of older fragments (more than the
  // session keeps); and at least a second back, as players reckon in whole seconds and
  // without a sign. Fixed from then on: a player's timeline must not move under it.
  // Nothing before the first fragment.
  std::optional<int64_t> FixTimelineStart();
  // The session once found no fragment waiting after its first, or the end of the
  // program: the burst of older fragments that a start may bring is stored.
  bool CaughtUp() const { return caught_up_.load(); }
  StreamInfo media_info() const;
  // A stretch of the program under one init segment, from its first fragment on: what
  // the manifest makes a Period of (the playlist marks its start with a discontinuity).
  struct Period {
    uint32_t init_number = 0;
    uint32_t first_sequence = 0;
    StreamInfo info;  // as the feed told it with the init segment
    // Where the media's own time line stands at its first fragment (the video's decode
    // time), in seconds: a new muxing context may start its own from anywhere.
    double media_start_seconds = 0;
    std::array<uint32_t, kTrackCount> timescales{};  // of its tracks, by Track
  };
  // The periods of the stored fragments, oldest first.
  std::vector<Period> Periods() const;
  // The highest bit rate among the stored fragments (or their track's part), in kbit/s
  // rounded up: what a manifest can announce when the feed tells none.
  int32_t MeasuredBitrateKbps(Track track) const;

  bool running() const { return running_.load(); }
  // The feed could not open the program or sent no usable init segment.
  bool failed() const { return failed_.load(); }
  void KeepAlive() { idle_count_.store(kIdleCycles); }
  int idle_count() const { return idle_count_.load(); }
  const std::string& start_time() const { return start_time_; }

 private:
  enum class Step { kGoOn, kEnd };
  // One piece of output as it is served, indexed by Track; a track's piece is null where
  // the split found none.
  using TrackSegments = std::array<SharedSegment, kTrackCount>;
  Step TakeOne();
  void Work();
  // False when the segment has no usable time scale. The first one does not enter the
  // playlist, whose map names it from the start.
  bool AddInitSegment(std::unique_ptr<Segment> segment, bool first);
  bool AddMediaSegment(std::unique_ptr<Segment> segment);
  void ReleaseSubscriber();
  // A session that stopped serving never hands a segment out again: the bytes go, the
  // numbers stay for its playlist and manifest.
  void DropStoredBytes();

  SubscribeFunction subscribe_;
  const Worker worker_mode_;
  std::unique_ptr<SubscriberInterface> subscriber_;  // the worker's, once it runs
  std::atomic<bool> running_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> worker_done_{true};
  std::atomic<bool> caught_up_{false};
  std::atomic<int> idle_count_{kIdleCycles};
  std::thread worker_;
  std::string start_time_;

  std::mutex run_lock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under run_lock_

  // Worker-only state.
  bool have_first_init_ = false;
  TrackIds track_ids_;                          // of the current init segment
  std::array<uint32_t, kTrackCount> timescales_{};  // of its tracks, by Track
  uint32_t init_counter_ = 0;
  uint64_t fragments_stored_ = 0;

  mutable std::mutex playlist_lock_;  // the fields below
  size_t map_limit_ = 2 * kDefaultWindow;
  std::map<uint32_t, TrackSegments> segments_;
  // Of the stored fragments, at most map_limit_ each, by Track.
  std::array<std::deque<int32_t>, kTrackCount> recent_kbps_;
  std::optional<uint32_t> start_sequence_;
  std::optional<int64_t> earliest_start_ms_;  // since the epoch, while the timeline is open
  std::optional<int64_t> timeline_start_;     // fixed, in seconds since the epoch
  std::deque<std::pair<uint32_t, TrackSegments>> inits_;
  std::deque<Period> periods_;
  std::optional<Period> next_period_;  // an init segment that no fragment followed yet
  HlsLivePlaylist playlist_;
  StreamInfo media_info_;
};

}  // namespace halvane
