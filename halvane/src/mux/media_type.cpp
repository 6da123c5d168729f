/*
 * Takes the first usable video type and the first usable audio type from the engine's list and
 * copies their fields and codec private data into one MediaInfo. A type that fails a check leaves
 * its slot open, so a later one of the same kind can still fill it.
 */
#include "mux/media_type.h"

#include <cstdlib>

namespace halvane {

namespace {

// Little-endian: bytes 80 07 00 00 give 0x780, or 1920. The caller has already checked the block's
// size.
uint32_t ReadLe(std::span<const uint8_t> bytes, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

// An oversized tail comes back empty, as if there were none; the type itself is still taken.
std::vector<uint8_t> PrivateData(std::span<const uint8_t> format, size_t header) {
  if (format.size() - header > kMaxCodecPrivateSize) return {};
  return {format.begin() + static_cast<std::ptrdiff_t>(header), format.end()};
}

}  // namespace

MediaInfo ReadMediaTypes(std::span<const MediaType> types) {
  MediaInfo info;
  bool video_seen = false;
  for (const MediaType& type : types) {
    std::span<const uint8_t> format(type.format);
    if (type.majortype == kMajorTypeVideo && !video_seen && format.size() >= kVideoInfoHeaderSize) {
      auto width = static_cast<int32_t>(ReadLe(format, 52, 4));
      auto height = static_cast<int32_t>(ReadLe(format, 56, 4));
      // INT32_MIN has no positive counterpart, so it stays negative and fails the range check.
      if (height < 0 && height != INT32_MIN) height = -height;  // a top-down picture
      if (width <= 0 || width > 16384 || height <= 0 || height > 16384) continue;
      info.width = width;
      info.height = height;
      info.video_private = PrivateData(format, kVideoInfoHeaderSize);
      video_seen = true;
    } else if (type.majortype == kMajorTypeAudio && !info.has_audio && format.size() >= kWaveFormatSize) {
      int channels = static_cast<int>(ReadLe(format, 2, 2));
      auto rate = static_cast<int>(ReadLe(format, 4, 4));
      if (channels <= 0 || channels > 8 || rate <= 0 || rate > 384000) continue;
      info.channels = channels;
      info.sample_rate = rate;
      info.audio_subtype = type.subtype;
      info.audio_private = PrivateData(format, kWaveFormatSize);
      info.has_audio = true;
    }
  }
  return info;
}

}  // namespace halvane
