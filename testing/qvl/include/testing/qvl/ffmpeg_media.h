// Real media for the server imitation: H.264 (High, Annex-B, headers on every IDR, an
// access-unit delimiter before every picture) and AAC-LC as ADTS at 48 kHz stereo, made
// by the ffmpeg program and served in a loop from the media source's units.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "testing/qvl/media_source.h"

namespace testsupport::qvl {

struct FfmpegMediaRecipe {
  int width = 320;
  int height = 180;
  int seconds = 8;  // one pass of the loop; a multiple of 8 keeps the audio on whole frames
  // A second encode of this size plays after the first in every pass of the loop.
  std::optional<std::pair<int, int>> second_size;
  // The video unit of this index (within the type, from 0) comes one running number late.
  int64_t video_gap_at = -1;
};

class FfmpegMedia : public std::enable_shared_from_this<FfmpegMedia> {
 public:
  // Encodes into `dir`; null when ffmpeg failed.
  static std::shared_ptr<FfmpegMedia> Make(const std::filesystem::path& dir, const FfmpegMediaRecipe& recipe);

  // Options for the media source that serve these units (25 fps, a key frame every 2 s).
  MediaSourceOptions Options();

  struct Picture {
    std::vector<uint8_t> bytes;
    bool key = false;
    uint16_t width = 0;
    uint16_t height = 0;
  };
  const std::vector<Picture>& pictures() const { return pictures_; }
  const std::vector<std::vector<uint8_t>>& audio_frames() const { return audio_; }

 private:
  FfmpegMediaRecipe recipe_;
  std::vector<Picture> pictures_;
  std::vector<std::vector<uint8_t>> audio_;
};

// H.264 Annex-B cut at access-unit delimiters; ADTS cut at its frame lengths.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& stream);
std::vector<std::vector<uint8_t>> SplitAdtsFrames(const std::vector<uint8_t>& stream);

}  // namespace testsupport::qvl
