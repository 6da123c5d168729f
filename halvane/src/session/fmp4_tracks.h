// One track out of the muxer's two-track output, for players that want a representation
// per track: an init segment with only that track's trak and trex, and a fragment with
// only its traf and its own samples in the mdat. Every read stays inside the given
// bytes; what does not fit, or is laid out other than the muxer lays it out (data
// offsets from the moof, sample sizes known), is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace halvane {

// What a served segment holds: both tracks as the muxer wrote them, or one of them.
enum class Track : uint8_t { kMuxed = 0, kVideo = 1, kAudio = 2 };
inline constexpr size_t kTrackCount = 3;

// How the names of a track's init segments and fragments begin ("video_init_0.mp4",
// "video_7.m4s"); the muxed ones have no prefix.
constexpr std::string_view TrackFilePrefix(Track track) {
  return track == Track::kVideo ? "video_" : track == Track::kAudio ? "audio_" : "";
}

struct TrackIds {
  std::optional<uint32_t> video;  // the first trak whose handler is "vide"
  std::optional<uint32_t> audio;  // the first whose handler is "soun"
};

TrackIds FindTracks(std::span<const uint8_t> init);

std::optional<std::vector<uint8_t>> InitSegmentOfTrack(std::span<const uint8_t> init, uint32_t track_id);

// Nothing when the fragment holds no samples of the track.
std::optional<std::vector<uint8_t>> FragmentOfTrack(std::span<const uint8_t> fragment, uint32_t track_id);

}  // namespace halvane
