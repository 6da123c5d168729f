// The program's media types as the engine describes them (DirectShow-style records: a
// major type, a subtype and a format block), and what the muxer takes from them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halvane {

// First words of the major-type identifiers.
inline constexpr uint32_t kMajorTypeVideo = 0x73646976;  // "vids"
inline constexpr uint32_t kMajorTypeAudio = 0x73647561;  // "auds"

// Format blocks: VIDEOINFOHEADER and WAVEFORMATEX, then the codec's private data.
inline constexpr size_t kVideoInfoHeaderSize = 88;
inline constexpr size_t kWaveFormatSize = 18;
// Private data longer than this is not taken.
inline constexpr size_t kMaxCodecPrivateSize = 64 * 1024;

struct MediaType {
  uint32_t majortype = 0;  // first word of the major type
  uint32_t subtype = 0;    // first word of the subtype
  std::vector<uint8_t> format;
};

struct MediaInfo {
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  int channels = 0;
  uint32_t audio_subtype = 0;
  bool has_audio = false;
  std::vector<uint8_t> video_private;  // H.264 parameter sets
  std::vector<uint8_t> audio_private;  // AudioSpecificConfig
};

// Reads the first video and the first audio type; a type whose format block is too short
// or whose values are out of range is skipped.
MediaInfo ReadMediaTypes(std::span<const MediaType> types);

}  // namespace halvane
