// Reads the two things a segment session needs from the muxer's output: an init
// segment's media time scale and a fragment's sequence number and duration. Every read
// stays inside the given bytes; what does not fit is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace halvane {

// Bytes 4..7 are "ftyp".
bool LooksLikeInitSegment(std::span<const uint8_t> bytes);

// The first track's mdhd time scale (ftyp, moov { mvhd, trak { tkhd, mdia { mdhd } } }).
std::optional<uint32_t> ReadInitTimescale(std::span<const uint8_t> init);

struct FragmentTiming {
  uint32_t sequence = 0;        // mfhd sequence_number
  uint64_t duration_ticks = 0;  // of the first track fragment, in its track's time scale
  std::optional<uint64_t> decode_time;  // its tfdt, in the same time scale
};

// moof { mfhd, traf { tfhd, tfdt, trun } } followed by its mdat.
std::optional<FragmentTiming> ReadFragmentTiming(std::span<const uint8_t> fragment);

}  // namespace halvane
