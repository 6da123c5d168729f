/*
 * Computes a sliding live playlist from a finite list of segment durations and keeps no state of
 * its own. Elapsed time gives the first listed sequence number, and a sequence number modulo the
 * length of the list gives the source segment, so the source repeats without end.
 */
#include "testing/operator/live_playlist.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace testsupport::imitation {

// With advance_ms 1000, 3500 ms give 3. A step of 0 holds the playlist at 0.
uint64_t FirstListedSequence(const LiveLoop& loop, uint64_t elapsed_ms) {
  return loop.advance_ms == 0 ? 0 : elapsed_ms / loop.advance_ms;
}

size_t SourceIndexOf(const LiveLoop& loop, uint64_t sequence) {
  return loop.durations.empty() ? 0 : static_cast<size_t>(sequence % loop.durations.size());
}

// A segment stays servable for one window after it has left the playlist: window 4 and first 10
// accept 6 to 13.
bool IsServable(const LiveLoop& loop, uint64_t first, uint64_t sequence) {
  uint64_t oldest = first >= loop.window ? first - loop.window : 0;
  return sequence >= oldest && sequence < first + loop.window;
}

std::string BuildLivePlaylist(const LiveLoop& loop, uint64_t first, const std::string& segment_prefix) {
  if (loop.durations.empty()) return {};
  const uint64_t n = loop.durations.size();
  double longest = *std::max_element(loop.durations.begin(), loop.durations.end());
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
  text += "#EXT-X-TARGETDURATION:" + std::to_string(static_cast<uint64_t>(std::ceil(longest))) + "\n";
  text += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  // Wraps at n, 2n, ... up to the first listed segment have left the playlist.
  text += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(first / n) + "\n";
  for (uint64_t s = first; s < first + loop.window; ++s) {
    // A wrap at the first listed segment is already counted in the discontinuity sequence, so it
    // gets no tag.
    if (s != first && s % n == 0) text += "#EXT-X-DISCONTINUITY\n";
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.6f", loop.durations[s % n]);
    text += std::string("#EXTINF:") + duration + ",\n";
    text += segment_prefix + std::to_string(s) + ".ts\n";
  }
  return text;
}

}  // namespace testsupport::imitation
