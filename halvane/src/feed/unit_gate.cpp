#include "feed/unit_gate.h"

namespace halvane {

GateDecision UnitGate::Decide(const UnitFacts& unit) {
  GateDecision decision;
  if (unit.video) {
    if (unit.key) ++key_frames_seen_;
    if (!open_ && unit.key && (audio_described_ || key_frames_seen_ >= kKeyFramesBeforeVideoOnly)) {
      open_ = true;
      audio_allowed_ = true;
    }
    if (!open_) return decision;
    WatchSize(unit.picture, decision);
    decision.previous_number = previous_video_;
    if (previous_video_ != -1 && unit.number != previous_video_ + 1) {
      decision.video_break = true;
      open_ = false;
      audio_allowed_ = false;
      previous_video_ = -1;
      // The audio the gate itself now holds back is no gap in the audio's numbers.
      previous_audio_ = -1;
      return decision;
    }
    previous_video_ = unit.number;
    decision.write = true;
    decision.deliver = true;
    return decision;
  }

  if (!audio_allowed_) return decision;
  decision.sniff_audio = !unit.side_unit && !audio_described_;
  // Units that carry no audio frame are not numbered, except the very first.
  if (unit.side_unit && previous_audio_ != -1) return decision;
  decision.previous_number = previous_audio_;
  decision.audio_gap = previous_audio_ != -1 && unit.number != previous_audio_ + 1;
  previous_audio_ = unit.number;
  decision.write = !unit.side_unit;
  decision.deliver = open_;
  return decision;
}

void UnitGate::WatchSize(PictureSize seen, GateDecision& decision) {
  if (last_.width == -1) {
    last_ = current_ = seen;
  } else {
    if (seen != last_) countdown_ = kSizeCountdown;
    last_ = seen;
    if (countdown_ > 0 && --countdown_ == 0) {
      current_ = last_;
      decision.picture_changed = true;
    }
  }
  // A context started while the watch still counts down takes the picture the units carry.
  decision.picture = countdown_ > 0 && last_.width > 0 && last_.height > 0 ? last_ : current_;
}

void UnitGate::ContextStarted() {
  if (countdown_ > 0 && last_.width > 0 && last_.height > 0) {
    current_ = last_;
    countdown_ = 0;
  }
}

}  // namespace halvane
