/*
 * Recognizes the feed's control markers by exact comparison and extracts timing from init segments
 * and fragments by walking their boxes from the outside in. Every step yields an optional, so a
 * missing box or a field cut short ends the read with nothing. The init segment gives ticks per
 * second and the fragment gives ticks; the caller has to combine the two.
 */
#include "session/fmp4_reader.h"

#include <cstring>

#include "session/fmp4_box.h"
#include "session/segment_feed.h"

namespace halvane {

using fmp4::Be32;
using fmp4::BoxAt;
using fmp4::Child;

bool IsEndMarker(std::span<const uint8_t> bytes) {
  return bytes.size() == kEndMarker.size() && std::memcmp(bytes.data(), kEndMarker.data(), bytes.size()) == 0;
}

bool IsFailureMarker(std::span<const uint8_t> bytes) {
  return bytes.size() == kFailureMarker.size() &&
         std::memcmp(bytes.data(), kFailureMarker.data(), bytes.size()) == 0;
}

bool LooksLikeInitSegment(std::span<const uint8_t> bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data() + 4, "ftyp", 4) == 0;
}

// The time scale follows version and flags (4 bytes) and two times, so it lies at 4 + 4 + 4 = 12,
// or at 4 + 8 + 8 = 20 in version 1. Zero is refused because callers divide by it.
std::optional<uint32_t> ReadInitTimescale(std::span<const uint8_t> init) {
  if (!LooksLikeInitSegment(init)) return std::nullopt;
  auto moov = Child(init, "moov");
  if (!moov) return std::nullopt;
  auto trak = Child(moov->body, "trak");
  if (!trak) return std::nullopt;
  auto mdia = Child(trak->body, "mdia");
  if (!mdia) return std::nullopt;
  auto mdhd = Child(mdia->body, "mdhd");
  if (!mdhd || mdhd->body.empty()) return std::nullopt;
  // version 0: 32-bit creation and modification times; version 1: 64-bit ones.
  auto timescale = Be32(mdhd->body, mdhd->body[0] == 1 ? 20 : 12);
  if (!timescale || *timescale == 0) return std::nullopt;
  return timescale;
}

// Only the first traf and its first trun are read, so for a two-track fragment the timing is that
// of the track written first.
std::optional<FragmentTiming> ReadFragmentTiming(std::span<const uint8_t> fragment) {
  auto moof = BoxAt(fragment, 0);
  if (!moof || moof->type != "moof") return std::nullopt;
  auto mfhd = Child(moof->body, "mfhd");
  auto traf = Child(moof->body, "traf");
  if (!mfhd || !traf) return std::nullopt;
  auto sequence = Be32(mfhd->body, 4);
  auto tfhd = Child(traf->body, "tfhd");
  auto tfdt = Child(traf->body, "tfdt");
  auto trun = Child(traf->body, "trun");
  if (!sequence || !tfhd || !trun) return std::nullopt;
  std::optional<uint64_t> decode_time;
  // A fragment without tfdt is still accepted, with no decode time; one whose tfdt is too short is
  // refused.
  if (tfdt && !tfdt->body.empty()) {
    // version 1: a 64-bit decode time; version 0: a 32-bit one.
    auto high = Be32(tfdt->body, 4);
    // In version 0 both reads take the same word, so the check below asks for no more bytes than
    // that version has.
    auto low = Be32(tfdt->body, tfdt->body[0] == 1 ? 8 : 4);
    if (!high || !low) return std::nullopt;
    decode_time = tfdt->body[0] == 1 ? (uint64_t{*high} << 32) | *low : *low;
  }

  auto tfhd_flags = Be32(tfhd->body, 0);
  if (!tfhd_flags) return std::nullopt;
  uint32_t default_duration = 0;
  if (*tfhd_flags & 0x000008) {
    // track_ID, then base_data_offset (8) and sample_description_index (4) when present.
    size_t at = 8 + ((*tfhd_flags & 0x000001) ? 8 : 0) + ((*tfhd_flags & 0x000002) ? 4 : 0);
    auto value = Be32(tfhd->body, at);
    if (!value) return std::nullopt;
    default_duration = *value;
  }

  auto trun_flags = Be32(trun->body, 0);
  auto sample_count = Be32(trun->body, 4);
  if (!trun_flags || !sample_count) return std::nullopt;
  FragmentTiming timing{*sequence, 0, decode_time};
  // Without durations per sample all share the default: 50 samples of 1800 ticks make 90000. With
  // no default either, the duration is 0.
  if (!(*trun_flags & 0x000100)) {
    timing.duration_ticks = uint64_t{*sample_count} * default_duration;
    return timing;
  }
  size_t entry_size = 4;
  for (uint32_t field : {0x000200u, 0x000400u, 0x000800u}) entry_size += (*trun_flags & field) ? 4 : 0;
  size_t first = 8 + ((*trun_flags & 0x000001) ? 4 : 0) + ((*trun_flags & 0x000004) ? 4 : 0);
  // Dividing avoids an overflowing product, and the check is what lets the loop dereference Be32
  // untested. With flags 0x000301 entries start at 12 and take 8 bytes, so 10 samples need a body
  // of 92.
  if (first > trun->body.size() || (trun->body.size() - first) / entry_size < *sample_count) return std::nullopt;
  for (uint32_t i = 0; i < *sample_count; ++i) timing.duration_ticks += *Be32(trun->body, first + i * entry_size);
  return timing;
}

}  // namespace halvane
