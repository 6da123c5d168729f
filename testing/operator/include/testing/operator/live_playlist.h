// The media playlist of a live HLS stream made by looping a few prepared segments: a
// window of `window` segments that slides by one every `advance_ms`. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport::imitation {

struct LiveLoop {
  std::vector<double> durations;  // seconds, one per prepared segment, in order
  uint64_t window = 4;            // segments listed at a time
  uint64_t advance_ms = 1000;     // the window moves on by one segment this often
};

// Media sequence of the first listed segment, `elapsed_ms` after the stream began.
uint64_t FirstListedSequence(const LiveLoop& loop, uint64_t elapsed_ms);

// The prepared segment that plays as media sequence `sequence`.
size_t SourceIndexOf(const LiveLoop& loop, uint64_t sequence);

// Whether `sequence` may be fetched when the window starts at `first`: listed now, or
// listed during the last window (a player that read an older playlist still gets it).
bool IsServable(const LiveLoop& loop, uint64_t first, uint64_t sequence);

// Segment URIs are `segment_prefix` + sequence + ".ts", relative to the playlist.
// Each wrap to the first prepared segment is marked as a discontinuity.
std::string BuildLivePlaylist(const LiveLoop& loop, uint64_t first, const std::string& segment_prefix);

}  // namespace testsupport::imitation
