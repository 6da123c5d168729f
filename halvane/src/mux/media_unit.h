// The muxer's input: one media unit at a time, as the engine feed hands it over. Times are
// the engine's 100-ns units; the payload stays owned by the caller.
#pragma once

#include <cstdint>
#include <span>

namespace halvane {

// One H.264 access unit in Annex-B form.
struct VideoUnit {
  uint64_t time1 = 0;  // decode time (the presentation time too unless `reorder`)
  uint64_t time2 = 0;  // presentation time, read only with `reorder`
  std::span<const uint8_t> payload;
  bool key = false;
  bool reorder = false;  // the stream has B-frames: time1 is the decode and time2 the presentation time
};

// One AAC frame, behind an ADTS header unless the media type gave the decoder configuration.
struct AudioUnit {
  uint64_t time1 = 0;
  std::span<const uint8_t> payload;
};

}  // namespace halvane
