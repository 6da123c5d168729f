/*
 * Encodes test pictures and a tone with ffmpeg, cuts the resulting files into access units and
 * ADTS frames, and serves them in a loop as the content of a MediaSource. Make does the encoding
 * and cutting once and yields null if any step fails or leaves nothing usable. Options then
 * describes the rates and supplies a callback that picks a unit by its running index, wrapping at
 * the end of the stored media.
 */
#include "testing/qvl/ffmpeg_media.h"

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "testing/process.h"

namespace testsupport::qvl {
namespace {

constexpr int kFps = 25;
// A key frame every 50 pictures, which is every 2 seconds at 25 fps.
constexpr int kGop = 50;
constexpr int kSampleRate = 48000;
constexpr int kAacFrameSamples = 1024;

std::optional<std::vector<uint8_t>> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// True only if the program starts, ends within five minutes and returns 0; its output goes to the
// named log in dir.
bool Run(const std::vector<std::string>& argv, const std::filesystem::path& dir, const std::string& log) {
  auto child = ChildProcess::Start(argv, {}, dir / log, dir);
  if (!child) return false;
  auto status = child->Wait(std::chrono::minutes(5));
  return status && *status == 0;
}

std::optional<std::vector<uint8_t>> EncodeVideo(const std::filesystem::path& dir, int width, int height, int seconds) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // The size is part of the name, so a second picture size doesn't overwrite the first one's
  // stream or log.
  const std::filesystem::path file = dir / ("video_" + size + ".h264");
  // Equal -g and -keyint_min with scene cuts off put key frames exactly kGop apart. Without
  // B-frames the coded order is the display order, so a picture's index gives its time. aud=1
  // writes the delimiters SplitAccessUnits cuts at, and repeat-headers=1 puts the parameter sets
  // in front of each key frame.
  if (!Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=" + size + ":rate=" + std::to_string(kFps), "-t", std::to_string(seconds), "-c:v",
            "libx264", "-preset", "veryfast", "-profile:v", "high", "-level", "3.1", "-pix_fmt", "yuv420p", "-g",
            std::to_string(kGop), "-keyint_min", std::to_string(kGop), "-sc_threshold", "0", "-bf", "0",
            "-x264-params", "repeat-headers=1:aud=1", "-f", "h264", file.string()},
           dir, "video_" + size + ".log")) {
    return std::nullopt;
  }
  return ReadFile(file);
}

std::optional<std::vector<uint8_t>> EncodeAudio(const std::filesystem::path& dir, int seconds) {
  const std::filesystem::path file = dir / "audio.aac";
  if (!Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=" + std::to_string(kSampleRate), "-t", std::to_string(seconds), "-c:a",
            "aac", "-b:a", "64k", "-ac", "2", "-f", "adts", file.string()},
           dir, "audio.log")) {
    return std::nullopt;
  }
  return ReadFile(file);
}

// Where the start code at or after `from` begins, and its length (3 or 4).
std::pair<size_t, size_t> NextStartCode(const std::vector<uint8_t>& s, size_t from) {
  for (size_t i = from; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      // A zero before the three bytes belongs to a four-byte start code: 00 00 00 01 searched from
      // 0 matches at 1 and gives {0, 4}. The search never looks back past from, where the previous
      // unit's bytes lie.
      if (i > from && s[i - 1] == 0) return {i - 1, 4};
      return {i, 3};
    }
  }
  // Length 0 tells callers that no start code is left.
  return {s.size(), 0};
}

}  // namespace

// Cuts only at delimiters, so a picture's slices and parameter sets stay together. NAL units
// before the first delimiter are dropped, and a stream without delimiters gives an empty result.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> units;
  // The stream's size means that no unit is open yet; both checks below then add nothing.
  size_t unit_start = stream.size();
  auto [at, length] = NextStartCode(stream, 0);
  while (length != 0) {
    const size_t nal = at + length;
    if (nal < stream.size() && (stream[nal] & 0x1F) == 9) {  // a delimiter opens the next unit
      if (unit_start < at) units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(unit_start),
                                              stream.begin() + static_cast<std::ptrdiff_t>(at));
      unit_start = at;
    }
    std::tie(at, length) = NextStartCode(stream, nal);
  }
  if (unit_start < stream.size()) units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(unit_start), stream.end());
  return units;
}

// Stops at the first header that doesn't fit or frame that is cut short and returns the frames
// before it; it doesn't search for another sync word.
std::vector<std::vector<uint8_t>> SplitAdtsFrames(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  while (at + 7 <= stream.size() && stream[at] == 0xFF && (stream[at + 1] & 0xF0) == 0xF0) {
    // The 13-bit length is spread over three bytes and includes the header. With low bits 0 in the
    // first, 0x20 in the second and 0x60 in the third it is 0 + 256 + 3 = 259.
    const size_t length = (size_t{stream[at + 3] & 0x03u} << 11) | (size_t{stream[at + 4]} << 3) | (stream[at + 5] >> 5);
    // A length below the header's 7 bytes can't be a frame, and 0 would keep the loop in place.
    if (length < 7 || at + length > stream.size()) break;
    frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return frames;
}

std::shared_ptr<FfmpegMedia> FfmpegMedia::Make(const std::filesystem::path& dir, const FfmpegMediaRecipe& recipe) {
  auto media = std::make_shared<FfmpegMedia>();
  media->recipe_ = recipe;
  // With two sizes, all pictures of the first come before those of the second, so the size changes
  // in mid-pass and again at the wrap.
  std::vector<std::pair<int, int>> sizes{{recipe.width, recipe.height}};
  if (recipe.second_size) sizes.push_back(*recipe.second_size);
  for (auto [width, height] : sizes) {
    auto stream = EncodeVideo(dir, width, height, recipe.seconds);
    if (!stream) return nullptr;
    for (auto& unit : SplitAccessUnits(*stream)) {
      bool key = false;
      for (auto [at, length] = NextStartCode(unit, 0); length != 0; std::tie(at, length) = NextStartCode(unit, at + length)) {
        // NAL type 5 is an IDR slice. This has to be found before the unit's bytes are moved away
        // below.
        if (at + length < unit.size() && (unit[at + length] & 0x1F) == 5) key = true;
      }
      media->pictures_.push_back({std::move(unit), key, static_cast<uint16_t>(width), static_cast<uint16_t>(height)});
    }
  }
  // The audio runs as long as the pictures of one pass.
  auto audio = EncodeAudio(dir, recipe.seconds * static_cast<int>(sizes.size()));
  if (!audio) return nullptr;
  media->audio_ = SplitAdtsFrames(*audio);
  // The callback takes indexes modulo these lists, so neither may be empty. A key frame in front
  // lets a decoder start at index 0 and at each wrap.
  if (media->pictures_.empty() || media->audio_.empty() || !media->pictures_.front().key) return nullptr;
  return media;
}

MediaSourceOptions FfmpegMedia::Options() {
  MediaSourceOptions options;
  options.video_fps = kFps;
  // Together with the next line this gives 48000 / 1024 = 46.875 packets a second, kept as a
  // fraction so that audio times don't drift.
  options.gop = kGop;
  options.audio_per_second = kSampleRate;
  options.audio_per_second_den = kAacFrameSamples;
  options.history = std::chrono::seconds(4);
  // The callback owns a share of the media, so the caller may drop its own. The object must
  // already be held by a shared_ptr, as Make returns it.
  std::shared_ptr<FfmpegMedia> self = shared_from_this();
  options.content = [self](bool video, int64_t index) {
    UnitContent content;
    if (video) {
      const Picture& picture = self->pictures_[static_cast<size_t>(index) % self->pictures_.size()];
      content.payload = picture.bytes;
      content.key = picture.key;
      content.width = picture.width;
      content.height = picture.height;
      // Compared with the running index, not the wrapped one, so the gap comes once and not on
      // each pass. With video_gap_at 10, index 9 gets number 10 and index 10 gets number 12.
      if (index == self->recipe_.video_gap_at) content.number_gap = 1;
    } else {
      content.payload = self->audio_[static_cast<size_t>(index) % self->audio_.size()];
    }
    return content;
  };
  return options;
}

}  // namespace testsupport::qvl
