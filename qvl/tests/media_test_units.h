// Media units for the media-path tests: records built in wire form and read back the
// way the receiver reads them, so every field a queue or a sampler looks at is set.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "wire/media_record.h"

namespace qvl::testunits {

inline constexpr int64_t kTicksPerMs = 10'000;  // media time is in 100 ns

struct UnitSpec {
  uint32_t type = kMediaVideo;
  int64_t sequence = 1;
  int64_t number = 1;
  int64_t time1 = 0;
  uint32_t attributes = 0;
  uint32_t payload = 16;
  uint32_t p2p_mode = kP2PModeMediaCrc;
};

inline std::unique_ptr<CQVLStreamData> MakeUnit(const UnitSpec& spec) {
  std::vector<uint8_t> payload(spec.payload);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(spec.sequence * 7 + i);
  QVL_MEDIA_DATA_EX record{};
  record.sequence = spec.sequence;
  record.number = spec.number;
  record.attributes = spec.attributes;
  record.time1 = spec.time1;
  record.time2 = spec.time1;
  record.length = spec.payload;
  record.data = payload.data();
  record.type = spec.type;
  auto unit = std::make_unique<CQVLStreamData>(spec.type, spec.payload + kMediaRecordOverhead);
  CQVLStreamData::SerializeMediaData({unit->buffer().data, unit->buffer().length}, &record, spec.p2p_mode);
  unit->ReadReceived(0);
  return unit;
}

// A producer of the mixed stream a channel server sends: one sequence across video and
// audio, per-type numbers, media time from a clock that the test moves by hand.
class MediaFeed {
 public:
  explicit MediaFeed(uint32_t payload = 16) : payload_(payload) {}

  void Advance(int64_t ms) { now_ += ms * kTicksPerMs; }
  int64_t now() const { return now_; }
  int64_t next_sequence() const { return sequence_; }

  CQVLStreamData* Video(bool key_frame = false, uint32_t extra_attributes = 0) {
    return Make(kMediaVideo, video_number_++, (key_frame ? kMediaKeyFrame : 0) | extra_attributes);
  }
  CQVLStreamData* Audio() { return Make(kMediaAudio, audio_number_++, 0); }

 private:
  CQVLStreamData* Make(uint32_t type, int64_t number, uint32_t attributes) {
    UnitSpec spec;
    spec.type = type;
    spec.sequence = sequence_++;
    spec.number = number;
    spec.time1 = now_;
    spec.attributes = attributes;
    spec.payload = payload_;
    return MakeUnit(spec).release();
  }

  uint32_t payload_;
  int64_t now_ = 0;
  int64_t sequence_ = 1;
  int64_t video_number_ = 1;
  int64_t audio_number_ = 1;
};

}  // namespace qvl::testunits
