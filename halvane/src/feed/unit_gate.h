// The feed's choice for every unit the engine hands over, as pure state: the video waits
// for a key frame (and, while the audio is not yet described, for a second one); a gap in
// the video's numbers holds audio and video back to the next key frame; a gap in the
// audio's numbers is counted; the picture-size watch tells when a new size has held long
// enough to start a new init segment. Owned by one feed worker; no engine, muxer or clock.
#pragma once

#include <cstdint>

namespace halvane {

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

// What the gate needs to know of one unit.
struct UnitFacts {
  bool video = false;
  int64_t number = 0;
  bool key = false;        // video: a key frame
  bool side_unit = false;  // audio: a unit that carries no audio frame
  PictureSize picture;     // video: the size the unit carries
};

struct GateDecision {
  bool write = false;            // hand the unit to the muxer
  bool deliver = false;          // then collect the muxer's output and pace
  bool sniff_audio = false;      // describe the audio from this unit's ADTS header first
  bool video_break = false;      // a gap in the video's numbers: counted, the unit dropped
  bool audio_gap = false;        // a gap in the audio's numbers: counted, the unit still written
  int64_t previous_number = -1;  // of the unit's stream before it, for the log of a gap
  // Video: the size a new muxing context takes now, and whether the watch asks for one.
  PictureSize picture;
  bool picture_changed = false;
  bool operator==(const GateDecision&) const = default;
};

class UnitGate {
 public:
  // A stream whose audio the engine described needs no second key frame.
  explicit UnitGate(bool audio_described) : audio_described_(audio_described) {}

  GateDecision Decide(const UnitFacts& unit);
  // The audio was described from a unit the gate asked to sniff.
  void AudioDescribed() { audio_described_ = true; }
  // The muxer started a new context: a size still counted down for is in force from now.
  void ContextStarted();
  // The size in force (1 x 1 before the first unit).
  PictureSize picture() const { return current_; }

 private:
  // A new picture size takes effect this many units after the last change.
  static constexpr int kSizeCountdown = 30;
  // Without a description the audio is taken from its first ADTS frame; a stream that
  // shows none by its second key frame is taken for video only.
  static constexpr int kKeyFramesBeforeVideoOnly = 2;

  void WatchSize(PictureSize seen, GateDecision& decision);

  bool audio_described_;
  bool open_ = false;
  bool audio_allowed_ = true;
  int key_frames_seen_ = 0;
  int64_t previous_video_ = -1;
  int64_t previous_audio_ = -1;
  PictureSize last_{-1, -1};
  PictureSize current_{1, 1};
  int countdown_ = 0;
};

}  // namespace halvane
