// Pure readers of the elementary streams the engine delivers: H.264 access units in
// Annex-B form and AAC frames behind ADTS headers. No FFmpeg, no state; each returns
// nothing (or an empty value) for input it cannot use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mux/media_type.h"

namespace halvane {

// Longest parameter set kept; a longer one is treated as absent.
inline constexpr size_t kMaxParameterSetSize = 1024;

// The first SPS (NAL type 7) and first PPS (type 8) of an access unit, each with the start
// code that introduced it (3 bytes, or 4 when a zero precedes 00 00 01) and without the
// zero bytes that lead into the next start code. Empty when absent.
struct ParameterSets {
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  bool complete() const { return !sps.empty() && !pps.empty(); }
  bool operator==(const ParameterSets&) const = default;
};
ParameterSets FindParameterSets(std::span<const uint8_t> access_unit);

// "avc1.%x" from profile_idc, the constraint flags and level_idc of an SPS given with its
// start code; empty when the bytes are too short or no SPS.
std::string AvcCodecName(std::span<const uint8_t> sps);

// The audio object type of an AudioSpecificConfig (its first five bits, or the escaped
// value), or nothing when the block is too short.
std::optional<int> AudioObjectType(std::span<const uint8_t> audio_specific_config);

// The codec text players are given: "avc1.xxxxxx" plus ",mp4a.40.<object type>" when the
// program has audio. Empty while the SPS is unknown.
std::string CodecString(std::span<const uint8_t> sps, bool has_audio, int audio_object_type);

// Length of the ADTS header in front of an AAC frame: 7 bytes when protection_absent is
// set, 9 with a CRC. Nothing when the frame has no ADTS sync word or ends inside its header.
std::optional<size_t> AdtsHeaderLength(std::span<const uint8_t> frame);

// A two-byte AAC-LC AudioSpecificConfig for a sample rate and a channel count; a rate
// outside the MPEG-4 table gives frequency index 15.
std::array<uint8_t, 2> BuildAudioSpecificConfig(int sample_rate, int channels);

// An AAC audio type (WAVEFORMATEX format block) with the sample rate and channel count of
// an ADTS header, for a channel whose engine lists no media types; nothing for a frame
// without a sync word, a reserved rate or no channel configuration.
std::optional<MediaType> AudioTypeFromAdts(std::span<const uint8_t> frame);

}  // namespace halvane
