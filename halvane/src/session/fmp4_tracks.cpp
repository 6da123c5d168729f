/*
 * Cuts a single track out of two-track init segments and fragments by copying boxes into a new
 * buffer. The ids found in the init segment select the track in both cutters. Boxes that do not
 * change are copied whole, while containers that lose children are reopened and get their size
 * once their contents are in. A fragment's samples move as well, so its data offsets are patched
 * after the new moof is complete. Input that does not fit the expected layout ends in an empty
 * result, not a partial one.
 */
#include "session/fmp4_tracks.h"

#include <string_view>

#include "session/fmp4_box.h"

namespace halvane {

namespace {

using fmp4::Be32;
using fmp4::Box;
using fmp4::BoxAt;
using fmp4::Child;
using fmp4::Children;

// These bits tell which optional fields are present, and so also where the fields behind them lie.
constexpr uint32_t kTfhdBaseDataOffset = 0x000001;
constexpr uint32_t kTfhdDefaultSize = 0x000010;
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;
constexpr uint32_t kTrunDataOffset = 0x000001;
constexpr uint32_t kTrunFirstSampleFlags = 0x000004;
constexpr uint32_t kTrunSampleDuration = 0x000100;
constexpr uint32_t kTrunSampleSize = 0x000200;
constexpr uint32_t kTrunSampleFlags = 0x000400;
constexpr uint32_t kTrunCompositionOffset = 0x000800;

// Overwrites four bytes that must already exist; it does not grow the vector.
void PutBe32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Opens a box of the given type in `out`; CloseBox writes its size once its body is in.
size_t OpenBox(std::vector<uint8_t>& out, std::string_view type) {
  // The box is known by its index, not by a pointer, since later appends can reallocate `out`. The
  // four bytes added next hold the size's place, and the type must have four characters to
  // complete the 8-byte header.
  const size_t at = out.size();
  out.resize(at + 4);
  out.insert(out.end(), type.begin(), type.end());
  return at;
}

// The size counts the header too. A box too large for a 32-bit size is refused, as no 64-bit form
// is written.
bool CloseBox(std::vector<uint8_t>& out, size_t at) {
  if (out.size() - at > UINT32_MAX) return false;
  PutBe32(out, at, static_cast<uint32_t>(out.size() - at));
  return true;
}

// tkhd's track_ID: after the creation and modification times (32-bit, or 64-bit in version 1).
std::optional<uint32_t> TrakId(const Box& trak) {
  auto tkhd = Child(trak.body, "tkhd");
  if (!tkhd || tkhd->body.empty()) return std::nullopt;
  return Be32(tkhd->body, tkhd->body[0] == 1 ? 20 : 12);
}

// The first word of a fullbox's body after its version and flags: trex's and tfhd's track_ID.
std::optional<uint32_t> FullBoxId(const Box& box) { return Be32(box.body, 4); }

}  // namespace

// A trak without a readable id or handler is passed over and the search goes on; a moov that
// cannot be walked leaves both ids empty.
TrackIds FindTracks(std::span<const uint8_t> init) {
  TrackIds ids;
  auto moov = Child(init, "moov");
  if (!moov) return ids;
  auto boxes = Children(moov->body);
  if (!boxes) return ids;
  for (const Box& trak : *boxes) {
    if (trak.type != "trak") continue;
    auto id = TrakId(trak);
    auto mdia = Child(trak.body, "mdia");
    auto hdlr = mdia ? Child(mdia->body, "hdlr") : std::nullopt;
    // version and flags, pre_defined, then the handler type.
    if (!id || !hdlr || hdlr->body.size() < 12) continue;
    const std::string_view handler(reinterpret_cast<const char*>(hdlr->body.data() + 8), 4);
    if (handler == "vide" && !ids.video) ids.video = id;
    if (handler == "soun" && !ids.audio) ids.audio = id;
  }
  return ids;
}

// With tracks 1 and 2 and track_id 2, ftyp and mvhd are copied, trak 1 and its trex are dropped,
// and moov and mvex get new sizes.
std::optional<std::vector<uint8_t>> InitSegmentOfTrack(std::span<const uint8_t> init, uint32_t track_id) {
  auto top = Children(init);
  if (!top || top->empty() || top->front().type != "ftyp") return std::nullopt;
  std::vector<uint8_t> out;
  // Boxes are only copied or left out, so the result never outgrows the input.
  out.reserve(init.size());
  int traks = 0;
  for (const Box& box : *top) {
    if (box.type != "moov") {
      Append(out, init.subspan(box.offset, box.size()));
      continue;
    }
    auto children = Children(box.body);
    if (!children) return std::nullopt;
    const size_t moov = OpenBox(out, "moov");
    for (const Box& child : *children) {
      if (child.type == "trak") {
        // An empty optional differs from every number, so a trak whose id cannot be read is
        // dropped like another track's.
        if (TrakId(child) != track_id) continue;
        ++traks;
      }
      if (child.type != "mvex") {
        Append(out, box.body.subspan(child.offset, child.size()));
        continue;
      }
      auto extends = Children(child.body);
      if (!extends) return std::nullopt;
      const size_t mvex = OpenBox(out, "mvex");
      for (const Box& entry : *extends) {
        if (entry.type == "trex" && FullBoxId(entry) != track_id) continue;
        Append(out, child.body.subspan(entry.offset, entry.size()));
      }
      // The result can be ignored: this box lies inside the moov, whose own check fails whenever
      // this one does.
      CloseBox(out, mvex);
    }
    if (!CloseBox(out, moov)) return std::nullopt;
  }
  // Refuses an id that no trak has and one that several share.
  if (traks != 1) return std::nullopt;
  return out;
}

// Works in two passes, because the new data offsets depend on the size of the finished moof. The
// first copies the boxes and notes each run of samples; the second appends the samples and patches
// the offsets. If the new moof takes 120 bytes, the first run's offset becomes 128, just after the
// mdat header.
std::optional<std::vector<uint8_t>> FragmentOfTrack(std::span<const uint8_t> fragment, uint32_t track_id) {
  auto moof = BoxAt(fragment, 0);
  if (!moof || moof->type != "moof") return std::nullopt;
  auto mdat = BoxAt(fragment, moof->size());
  if (!mdat || mdat->type != "mdat") return std::nullopt;
  auto children = Children(moof->body);
  if (!children) return std::nullopt;
  // The track's samples, as ranges of the fragment's bytes, one per trun.
  struct Run {
    // A position instead of a pointer, as `out` still grows before the field is patched.
    size_t offset_field = 0;  // in `out`
    size_t from = 0;
    size_t size = 0;
  };
  std::vector<Run> runs;
  size_t run_bytes = 0;
  std::vector<uint8_t> out;
  const size_t new_moof = OpenBox(out, "moof");
  int trafs = 0;
  for (const Box& child : *children) {
    if (child.type != "traf") {
      Append(out, moof->body.subspan(child.offset, child.size()));
      continue;
    }
    auto boxes = Children(child.body);
    auto tfhd = Child(child.body, "tfhd");
    if (!boxes || !tfhd) return std::nullopt;
    auto tfhd_flags = Be32(tfhd->body, 0);
    // Tested before the layout flags, so another track's traf may use a layout that would be
    // refused for this one.
    if (FullBoxId(*tfhd) != track_id) continue;
    // Offsets must count from the moof, which starts the fragment, so that they serve directly as
    // positions in `fragment`. A second traf of the same track is refused.
    if (++trafs > 1 || !tfhd_flags || (*tfhd_flags & kTfhdBaseDataOffset) || !(*tfhd_flags & kTfhdDefaultBaseIsMoof)) {
      return std::nullopt;
    }
    std::optional<uint32_t> default_size;
    if (*tfhd_flags & kTfhdDefaultSize) {
      // track_ID, then sample_description_index and default_sample_duration when present.
      size_t at = 8 + ((*tfhd_flags & 0x000002) ? 4 : 0) + ((*tfhd_flags & 0x000008) ? 4 : 0);
      default_size = Be32(tfhd->body, at);
      if (!default_size) return std::nullopt;
    }
    const size_t traf = OpenBox(out, "traf");
    for (const Box& box : *boxes) {
      const size_t at = out.size();
      Append(out, child.body.subspan(box.offset, box.size()));
      if (box.type != "trun") continue;
      auto flags = Be32(box.body, 0);
      auto count = Be32(box.body, 4);
      auto offset = Be32(box.body, 8);
      if (!flags || !count || !offset || !(*flags & kTrunDataOffset)) return std::nullopt;
      if (!(*flags & kTrunSampleSize) && !default_size) return std::nullopt;
      // Stays 0 when the samples take all their values from defaults; the entries then occupy no
      // bytes and the division below is skipped.
      size_t entry_size = 0;
      for (uint32_t field : {kTrunSampleDuration, kTrunSampleSize, kTrunSampleFlags, kTrunCompositionOffset}) {
        entry_size += (*flags & field) ? 4 : 0;
      }
      const size_t first = 12 + ((*flags & kTrunFirstSampleFlags) ? 4 : 0);
      if (first > box.body.size() || (entry_size > 0 && (box.body.size() - first) / entry_size < *count)) {
        return std::nullopt;
      }
      // 64 bits hold the largest sum of 32-bit sizes that a 32-bit count allows, so the range
      // check sees the true total.
      uint64_t size = 0;
      if (*flags & kTrunSampleSize) {
        const size_t size_at = first + ((*flags & kTrunSampleDuration) ? 4 : 0);
        for (uint32_t i = 0; i < *count; ++i) size += *Be32(box.body, size_at + size_t{i} * entry_size);
      } else {
        size = uint64_t{*count} * *default_size;
      }
      // The samples lie inside the mdat's body, and all the runs together are no larger.
      const size_t mdat_from = moof->size() + 8;
      // The order matters with unsigned values: each subtraction comes after the comparison that
      // keeps it from wrapping. run_bytes never exceeds the mdat's body, so runs that overlap
      // cannot inflate the output.
      if (*offset < mdat_from || *offset - mdat_from > mdat->body.size() ||
          size > mdat->body.size() - (*offset - mdat_from) || size > mdat->body.size() - run_bytes) {
        return std::nullopt;
      }
      // The data offset field lies behind the 8-byte box header, the flags word and the sample
      // count, hence 16 bytes into the copied trun.
      runs.push_back({at + 8 + 8, *offset, static_cast<size_t>(size)});
      run_bytes += static_cast<size_t>(size);
    }
    CloseBox(out, traf);
  }
  if (trafs == 0 || runs.empty()) return std::nullopt;
  if (!CloseBox(out, new_moof)) return std::nullopt;
  const size_t moof_size = out.size();
  const size_t new_mdat = OpenBox(out, "mdat");
  // Runs are packed back to back in the order of their truns, and whatever lay between them in the
  // old mdat is left behind.
  for (Run& run : runs) {
    PutBe32(out, run.offset_field, static_cast<uint32_t>(out.size() - new_moof));
    Append(out, fragment.subspan(run.from, run.size));
  }
  if (moof_size > UINT32_MAX || !CloseBox(out, new_mdat)) return std::nullopt;
  return out;
}

}  // namespace halvane
