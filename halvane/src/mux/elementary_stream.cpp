/*
 * Cuts SPS and PPS out of an access unit and turns codec headers into the small descriptions a
 * muxer and a player need. The parameter sets keep their start codes, and AvcCodecName relies on
 * that to find the NAL header, so the SPS from FindParameterSets can go straight into CodecString.
 * On the audio side, ADTS headers are measured for stripping or read for rate and channels, and
 * two-byte configs are built whose object type AudioObjectType can read back.
 */
#include "mux/elementary_stream.h"

#include <cstdio>

namespace halvane {

namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;

// Position of the next 00 00 01 at or after `from`, or the size when there is none.
size_t NextStartCode(std::span<const uint8_t> bytes, size_t from) {
  for (size_t i = from; i + 2 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) return i;
  }
  return bytes.size();
}

}  // namespace

ParameterSets FindParameterSets(std::span<const uint8_t> access_unit) {
  ParameterSets sets;
  size_t code = NextStartCode(access_unit, 0);
  // Stops as soon as both sets are found, so slices behind them are not scanned. The next search
  // begins after the current start code, so each pass moves forward.
  while (code < access_unit.size() && !sets.complete()) {
    size_t header = code + 3;  // the NAL header byte
    size_t next = NextStartCode(access_unit, header);
    if (header < access_unit.size()) {
      uint8_t type = access_unit[header] & 0x1F;
      std::vector<uint8_t>* target = type == kNalSps ? &sets.sps : type == kNalPps ? &sets.pps : nullptr;
      if (target != nullptr && target->empty()) {
        // For 00 00 00 01 67 the match is at index 1, and stepping back one byte keeps the
        // four-byte form.
        size_t begin = (code > 0 && access_unit[code - 1] == 0) ? code - 1 : code;
        size_t end = next;
        while (end > header + 1 && access_unit[end - 1] == 0) --end;  // zeros leading into the next code
        // The limit counts the start code too. An oversized set leaves its target empty, so a
        // later one of the same type can still fill it.
        if (end - begin <= kMaxParameterSetSize) {
          target->assign(access_unit.begin() + static_cast<std::ptrdiff_t>(begin),
                         access_unit.begin() + static_cast<std::ptrdiff_t>(end));
        }
      }
    }
    code = next;
  }
  return sets;
}

std::string AvcCodecName(std::span<const uint8_t> sps) {
  size_t header = sps.size() >= 4 && sps[0] == 0 && sps[1] == 0 && sps[2] == 0 && sps[3] == 1 ? 4
                  : sps.size() >= 3 && sps[0] == 0 && sps[1] == 0 && sps[2] == 1             ? 3
                                                                                            : 0;
  // Needs the NAL header and the three bytes after it; 64 00 1F there gives "avc1.64001f".
  if (header == 0 || sps.size() < header + 4 || (sps[header] & 0x1F) != kNalSps) return {};
  unsigned value = (unsigned{sps[header + 1]} << 16) | (unsigned{sps[header + 2]} << 8) | sps[header + 3];
  char text[32];
  std::snprintf(text, sizeof text, "avc1.%x", value);
  return text;
}

std::optional<int> AudioObjectType(std::span<const uint8_t> config) {
  if (config.empty()) return std::nullopt;
  int type = config[0] >> 3;
  if (type != 31) return type;
  if (config.size() < 2) return std::nullopt;
  // Type 31 is the escape: six more bits, split across two bytes, are added to 32. F9 40 gives 32
  // + (8 | 2) = 42.
  return 32 + (((config[0] & 0x07) << 3) | (config[1] >> 5));
}

std::string CodecString(std::span<const uint8_t> sps, bool has_audio, int audio_object_type) {
  std::string video = AvcCodecName(sps);
  if (video.empty() || !has_audio) return video;
  return video + ",mp4a.40." + std::to_string(audio_object_type);
}

std::optional<size_t> AdtsHeaderLength(std::span<const uint8_t> frame) {
  if (frame.size() < 2 || frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) return std::nullopt;
  size_t length = (frame[1] & 0x01) != 0 ? 7 : 9;
  if (frame.size() < length) return std::nullopt;
  return length;
}

std::array<uint8_t, 2> BuildAudioSpecificConfig(int sample_rate, int channels) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  int index = 15;
  for (int i = 0; i < static_cast<int>(std::size(kRates)); ++i) {
    if (kRates[i] == sample_rate) index = i;
  }
  constexpr int kAacLowComplexity = 2;
  // Packs five bits of object type, four of rate index and four of channels; the index straddles
  // the bytes. 48000 Hz stereo has index 3 and gives 11 90.
  auto byte0 = static_cast<uint8_t>((kAacLowComplexity << 3) | (index >> 1));
  auto byte1 = static_cast<uint8_t>((((index << 4) | (channels & 0x0F)) << 3) & 0xFF);
  return {byte0, byte1};
}

std::optional<MediaType> AudioTypeFromAdts(std::span<const uint8_t> frame) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  constexpr uint32_t kAacFormatTag = 0x00FF;
  if (frame.size() < 7 || frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) return std::nullopt;
  const size_t rate_index = (frame[2] >> 2) & 0x0F;
  // The channel count's top bit ends the third byte and its low two bits open the fourth. Bytes 4C
  // 80 give rate index 3 and 2 channels.
  const uint32_t channels = ((frame[2] & 0x01u) << 2) | (frame[3] >> 6);
  if (rate_index >= std::size(kRates) || channels == 0) return std::nullopt;
  MediaType type{kMajorTypeAudio, kAacFormatTag, std::vector<uint8_t>(kWaveFormatSize, 0)};
  // Writes little-endian whatever the host's byte order: 48000 becomes 80 BB 00 00. Fields not put
  // here stay zero.
  auto put = [&type](size_t at, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) type.format[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(0, kAacFormatTag, 2);
  put(2, channels, 2);
  put(4, static_cast<uint32_t>(kRates[rate_index]), 4);
  return type;
}

}  // namespace halvane
