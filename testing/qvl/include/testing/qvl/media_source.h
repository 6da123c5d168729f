// Media as a channel server produces it, for the server imitation to serve: one sequence
// from 1 across video and audio (the sub-stream of a unit is its sequence mod n), per-type
// running numbers, a key frame at every GOP start, times in 100-ns units that advance in
// real time, and a history of the last seconds so that a viewer can start behind the live
// edge. A producer thread adds units at their real time; records are built once, in wire
// form, and shared by every connection that sends them. Payload bytes follow from the
// sequence, so a test can tell any unit from another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport::qvl {

// What one unit carries when a test gives real media (see MediaSourceOptions::content).
struct UnitContent {
  std::vector<uint8_t> payload;
  bool key = false;  // video: a key frame
  uint16_t width = 0;
  uint16_t height = 0;
  int64_t number_gap = 0;  // running numbers of the type skipped before this unit
};

struct MediaSourceOptions {
  int video_fps = 30;
  int audio_per_second = 40;  // with 30 fps, 70 sequences a second
  int gop = 30;               // video frames from one key frame to the next
  std::chrono::seconds history{20};  // made at the start, as if the source had run that long
  // Kept for a viewer that asks from further back, as a restoring one does; at least the
  // history.
  std::chrono::seconds kept{0};
  uint32_t key_frame_bytes = 12000;
  uint32_t video_bytes = 4000;  // other frames vary around this
  uint32_t audio_bytes = 200;
  bool with_crc = false;        // trailer: the CRC-32 (the viewer's P2P-mode bit 6), else 0
  // False: no generator; the units come from Feed (a broadcaster's, through the imitation).
  bool generate = true;
  // Audio packets a second as a fraction (AAC at 48 kHz: 375 / 8).
  int audio_per_second_den = 1;
  // The unit of a type (video or not) and index within that type (from 0); when unset
  // the payload is patterned and the sizes above apply.
  std::function<UnitContent(bool video, int64_t index)> content;
};

class MediaSource {
 public:
  struct Unit {
    int64_t sequence = 0;
    uint16_t code = 0;  // QVL_VIDEO_DATA or QVL_AUDIO_DATA
    std::shared_ptr<const std::vector<uint8_t>> record;
  };

  explicit MediaSource(MediaSourceOptions options = {});
  ~MediaSource();
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  const MediaSourceOptions& options() const { return options_; }
  // The sequences held now (0 and -1 before the first unit).
  int64_t first_sequence() const;
  int64_t last_sequence() const;
  // The held units from `from` on, at most `max_units`.
  std::vector<Unit> UnitsFrom(int64_t from, size_t max_units = 256) const;
  // Appends a unit made elsewhere (sequences in order, one after another).
  void Feed(Unit unit);
  // Waits until the source holds `sequence`, or the time is up.
  bool WaitFor(int64_t sequence, std::chrono::milliseconds timeout) const;

 private:
  Unit Make(bool video);
  void Append(Unit unit);
  void Produce();

  const MediaSourceOptions options_;
  const std::chrono::steady_clock::time_point started_;
  int64_t next_sequence_ = 1;
  int64_t video_count_ = 0;
  int64_t audio_count_ = 0;
  int64_t video_gap_ = 0;
  int64_t audio_gap_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable grown_;
  std::deque<Unit> units_;
  std::atomic<bool> stop_{false};
  std::thread producer_;
};

}  // namespace testsupport::qvl
