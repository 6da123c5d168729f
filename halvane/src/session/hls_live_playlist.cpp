/*
 * Keeps the playlist's entries in a queue and rebuilds the whole text each time a fragment is
 * added. A map entry is only queued and shows up with the next fragment. The end tag is appended
 * to the finished text, so a later rebuild would lose it.
 */
#include "session/hls_live_playlist.h"

#include <cmath>
#include <cstdio>

namespace halvane {

const std::string& HlsLivePlaylist::MinimalText() {
  static const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  return text;
}

HlsLivePlaylist::HlsLivePlaylist() : text_(MinimalText()) {}

void HlsLivePlaylist::AddEntry(EntryKind kind, const std::string& name, double duration) {
  entries_.push_back({kind, name, kind == EntryKind::kMedia ? duration : 0.0});
  if (kind != EntryKind::kMedia) return;
  ++media_count_;
  // media_count_ counts all fragments ever added, not those in the window: with a window of 5 the
  // sixth removes the first, and the media sequence becomes 1.
  if (media_count_ > window_) {
    entries_.pop_front();
    ++media_sequence_;
    // With the fragments before it gone, this map moves into the header and its discontinuity is
    // counted instead of written.
    if (!entries_.empty() && entries_.front().kind == EntryKind::kMap) {
      map_name_ = entries_.front().name;
      entries_.pop_front();
      ++discontinuity_sequence_;
    }
  }
  UpdateTargetDuration();
  Render();
}

void HlsLivePlaylist::AppendEndList() { text_ += "#EXT-X-ENDLIST"; }

void HlsLivePlaylist::UpdateTargetDuration() {
  double longest = 0;
  for (const Entry& entry : entries_) longest = entry.duration > longest ? entry.duration : longest;
  // std::round rounds halves away from zero; a live target under 2 s is written as 1.
  double rounded = std::round(longest);
  // A longest entry of 1.4 s gives 1, and 2.5 s gives 3. The cap keeps the cast within int.
  target_duration_ = rounded < 2 ? 1 : static_cast<int>(rounded > 1e6 ? 1e6 : rounded);
}

void HlsLivePlaylist::Render() {
  std::string text = "#EXTM3U\n";
  text += "#EXT-X-VERSION:" + std::to_string(version_) + "\n";
  text += "#EXT-X-TARGETDURATION:" + std::to_string(target_duration_) + "\n";
  text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(media_sequence_) + "\n";
  text += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuity_sequence_) + "\n";
  text += "#EXT-X-MAP:URI=\"" + map_name_ + "\"\n";
  for (const Entry& entry : entries_) {
    if (entry.kind == EntryKind::kMedia) {
      char duration[64];
      std::snprintf(duration, sizeof duration, "%f", entry.duration);
      text += "#EXTINF:" + std::string(duration) + ",\n" + entry.name + "\n";
    } else {
      text += "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"" + entry.name + "\"\n";
    }
  }
  text_ = std::move(text);
}

}  // namespace halvane
