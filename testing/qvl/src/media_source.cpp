/*
 * Produces a live-like stream of video and audio records on a steady clock and keeps the recent
 * ones for readers to fetch by sequence number. The constructor fills in a history at once, then a
 * producer thread adds each unit when its media time comes due; with generation off, units come in
 * through Feed instead. Readers on other threads share the queue under mutex_ and can wait on
 * grown_ for a sequence to arrive.
 */
#include "testing/qvl/media_source.h"

#include <algorithm>
#include <optional>

#include "wire/media_record.h"
#include "wire/message_framing.h"

namespace testsupport::qvl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kTicksPerSecond = 10'000'000;  // 100-ns units
// The producer sleeps in slices this long, which bounds how long the destructor waits for it.
constexpr auto kStopSlice = std::chrono::milliseconds(20);

// Times are computed from the count rather than summed, so rounding doesn't build up: at 30 fps
// frame 1 is at 333333 and frame 3 at exactly 1000000.
int64_t VideoTime(int64_t frame, int fps) { return frame * kTicksPerSecond / fps; }
int64_t AudioTime(int64_t packet, int rate, int den) { return packet * kTicksPerSecond * den / rate; }

}  // namespace

MediaSource::MediaSource(MediaSourceOptions options)
    : options_(options), started_(Clock::now() - options.history) {
  if (!options_.generate) return;
  // The history as if the source had run for its length already.
  const int64_t history_ticks = options_.history.count() * kTicksPerSecond;
  for (;;) {
    // The stream with the earlier next unit goes first, video on a tie, so media times never step
    // back along the sequence.
    bool video = VideoTime(video_count_, options_.video_fps) <= AudioTime(audio_count_, options_.audio_per_second, options_.audio_per_second_den);
    int64_t at = video ? VideoTime(video_count_, options_.video_fps) : AudioTime(audio_count_, options_.audio_per_second, options_.audio_per_second_den);
    if (at > history_ticks) break;
    Append(Make(video));
  }
  // Started last: from here on the producer alone runs Make, so the counters it changes need no
  // lock.
  producer_ = std::thread([this] { Produce(); });
}

MediaSource::~MediaSource() {
  stop_ = true;
  grown_.notify_all();
  if (producer_.joinable()) producer_.join();
}

MediaSource::Unit MediaSource::Make(bool video) {
  ::qvl::MediaRecordHead head;
  // Video and audio draw from one sequence, while each type has its own number below.
  head.sequence = next_sequence_++;
  uint32_t size = options_.audio_bytes;
  std::optional<UnitContent> content;
  if (options_.content) content = options_.content(video, video ? video_count_ : audio_count_);
  // The gap is added for good, so this unit and all later ones of its type have their numbers
  // shifted.
  if (content) (video ? video_gap_ : audio_gap_) += content->number_gap;
  if (video) {
    head.time1 = VideoTime(video_count_, options_.video_fps);
    head.number = ++video_count_ + video_gap_;
    bool key = content ? content->key : (video_count_ - 1) % options_.gop == 0;
    head.attributes = key ? ::qvl::kMediaKeyFrame : 0;
    // Synthetic pictures vary in size with the sequence: 10 % 7 = 3 adds 300 bytes. Supplied
    // content replaces this size with its own.
    size = key ? options_.key_frame_bytes : options_.video_bytes + static_cast<uint32_t>(head.sequence % 7) * 100;
    head.width = content ? content->width : 1280;
    head.height = content ? content->height : 720;
  } else {
    head.time1 = AudioTime(audio_count_, options_.audio_per_second, options_.audio_per_second_den);
    head.number = ++audio_count_ + audio_gap_;
  }
  head.time2 = head.time1;
  std::vector<uint8_t> payload(size);
  if (content) {
    payload = std::move(content->payload);
  } else {
    // The filler depends on sequence and position, so it is repeatable: sequence 2 at offset 3
    // gives 262 + 21 = 283, stored as 27.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(head.sequence * 131 + i * 7);
  }
  auto record = std::make_shared<std::vector<uint8_t>>(payload.size() + ::qvl::kMediaRecordOverhead);
  ::qvl::WriteMediaRecord(head, payload, options_.with_crc, *record);
  return {head.sequence, video ? ::qvl::QvlMsg::QVL_VIDEO_DATA : ::qvl::QvlMsg::QVL_AUDIO_DATA, std::move(record)};
}

void MediaSource::Append(Unit unit) {
  std::lock_guard lock(mutex_);
  units_.push_back(std::move(unit));
  // Keep at most the kept seconds' units at the nominal rate.
  const size_t keep = static_cast<size_t>(std::max(options_.history, options_.kept).count()) *
                      static_cast<size_t>(options_.video_fps + (options_.audio_per_second + options_.audio_per_second_den - 1) / options_.audio_per_second_den);
  while (units_.size() > keep) units_.pop_front();
}

void MediaSource::Produce() {
  while (!stop_) {
    bool video = VideoTime(video_count_, options_.video_fps) <= AudioTime(audio_count_, options_.audio_per_second, options_.audio_per_second_den);
    int64_t at = video ? VideoTime(video_count_, options_.video_fps) : AudioTime(audio_count_, options_.audio_per_second, options_.audio_per_second_den);
    // Ticks are 100 ns. With a 4-second history, frame 101 at 25 fps is due 4.04 s after started_,
    // or 40 ms after construction. A late producer finds due in the past and catches up without
    // sleeping.
    auto due = started_ + std::chrono::nanoseconds(at * 100);
    while (!stop_ && Clock::now() < due) std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), kStopSlice));
    if (stop_) break;
    Append(Make(video));
    grown_.notify_all();
  }
}

// Fed units must carry consecutive sequences, because UnitsFrom turns a sequence into a queue
// position by subtraction.
void MediaSource::Feed(Unit unit) {
  Append(std::move(unit));
  grown_.notify_all();
}

int64_t MediaSource::first_sequence() const {
  std::lock_guard lock(mutex_);
  return units_.empty() ? 0 : units_.front().sequence;
}

int64_t MediaSource::last_sequence() const {
  std::lock_guard lock(mutex_);
  // With first_sequence giving 0, an empty queue reads as the empty range 0 to -1.
  return units_.empty() ? -1 : units_.back().sequence;
}

std::vector<MediaSource::Unit> MediaSource::UnitsFrom(int64_t from, size_t max_units) const {
  std::lock_guard lock(mutex_);
  std::vector<Unit> out;
  if (units_.empty()) return out;
  int64_t first = units_.front().sequence;
  // A sequence already dropped starts at the oldest kept unit, and one past the newest gives an
  // empty result. With 10 in front, 13 is position 3.
  size_t at = from <= first ? 0 : static_cast<size_t>(from - first);
  for (; at < units_.size() && out.size() < max_units; ++at) out.push_back(units_[at]);
  return out;
}

bool MediaSource::WaitFor(int64_t sequence, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Only the newest unit is checked, so true doesn't promise that the requested one is still kept;
  // false means the timeout passed.
  return grown_.wait_for(lock, timeout, [&] { return !units_.empty() && units_.back().sequence >= sequence; });
}

}  // namespace testsupport::qvl
