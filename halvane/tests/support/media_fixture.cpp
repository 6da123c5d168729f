/*
 * Makes short MPEG-TS clips by running ffmpeg as a child process and reads them back through
 * libavformat as timed units. Encode turns a recipe into an argument list, hands it to RunTool and
 * returns the path that ReadUnits later opens. MediaTypes works apart from both: it fills format
 * blocks by hand, so the caller must pass the same width, height and audio choice as in the
 * recipe. A tool that fails, a file that won't open and a file without units all come back as
 * nullopt.
 */
#include "media_fixture.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <chrono>
#include <fstream>
#include <sstream>

#include "testing/process.h"

namespace halvane::fixture {

namespace {

// Writes the low `width` bytes of value, lowest first, whatever the host's byte order: 320 at
// width 4 becomes 40 01 00 00 in hex. The range must lie inside bytes, and width may be 4 at most,
// as a 32-bit value can't be shifted further.
void PutLe(std::vector<uint8_t>& bytes, size_t offset, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::optional<std::string> RunTool(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  // Numbers the logs across calls, so a second run in the same folder doesn't overwrite the first
  // one's output.
  static int run = 0;
  std::filesystem::path log = dir / ("tool_" + std::to_string(++run) + ".out");
  auto child = testsupport::ChildProcess::Start(argv, {}, log, dir);
  if (!child) return std::nullopt;
  auto status = child->Wait(std::chrono::minutes(5));
  if (!status || *status != 0) return std::nullopt;
  std::ifstream in(log, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::filesystem::path> Encode(const std::filesystem::path& dir, const std::string& name,
                                            const FixtureRecipe& recipe) {
  const std::string size = std::to_string(recipe.width) + "x" + std::to_string(recipe.height);
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25"};
  if (recipe.audio) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(kSampleRate)});
  }
  // Both lavfi sources are endless, so -t is what ends the encode. Equal -g and -keyint_min with
  // scene cuts off fix the key frame distance at 50 frames: 6 seconds give 150 frames with keys at
  // 0, 50 and 100.
  argv.insert(argv.end(), {"-t", std::to_string(recipe.seconds), "-c:v", "libx264", "-preset", recipe.preset,
                           "-profile:v", "high", "-level", "3.1", "-pix_fmt", "yuv420p", "-g", "50",
                           "-keyint_min", "50", "-sc_threshold", "0", "-bf", recipe.bframes ? "2" : "0",
                           "-x264-params", "repeat-headers=1"});
  if (recipe.audio) {
    argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "64k", "-ac", std::to_string(kChannels)});
  }
  if (recipe.time_offset_seconds > 0) {
    argv.insert(argv.end(), {"-output_ts_offset", std::to_string(recipe.time_offset_seconds)});
  }
  std::filesystem::path file = dir / (name + ".ts");
  argv.insert(argv.end(), {"-f", "mpegts", file.string()});
  if (!RunTool(argv, dir)) return std::nullopt;
  return file;
}

std::optional<std::vector<Unit>> ReadUnits(const std::filesystem::path& file) {
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, file.c_str(), nullptr, nullptr) != 0) return std::nullopt;
  std::vector<Unit> units;
  bool ok = avformat_find_stream_info(input, nullptr) >= 0;
  AVPacket* packet = av_packet_alloc();
  constexpr AVRational kEngineTimeBase{1, 10000000};
  while (ok && packet != nullptr && av_read_frame(input, packet) >= 0) {
    const AVStream* stream = input->streams[packet->stream_index];
    AVMediaType type = stream->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) {
      // A packet with only one of its two times uses it for both.
      int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
      int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : dts;
      Unit unit;
      unit.video = type == AVMEDIA_TYPE_VIDEO;
      unit.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      // With the 90 kHz clock of MPEG-TS, one frame at 25 fps is 3600 ticks, which becomes 400000
      // here.
      unit.time1 = static_cast<uint64_t>(av_rescale_q(dts, stream->time_base, kEngineTimeBase));
      unit.time2 = static_cast<uint64_t>(av_rescale_q(pts, stream->time_base, kEngineTimeBase));
      // The bytes are copied because the unref below gives up the packet's buffer.
      unit.data.assign(packet->data, packet->data + packet->size);
      units.push_back(std::move(unit));
    }
    av_packet_unref(packet);
  }
  // Reached after a failed stream probe too, which is why that result is kept in ok instead of
  // returning early.
  av_packet_free(&packet);
  avformat_close_input(&input);
  if (!ok || units.empty()) return std::nullopt;
  return units;
}

std::vector<MediaType> MediaTypes(int width, int height, bool audio) {
  std::vector<MediaType> types;
  MediaType video{kMajorTypeVideo, 0x34363248 /* "H264" */, std::vector<uint8_t>(kVideoInfoHeaderSize, 0)};
  // The bitmap header starts 48 bytes into the video info header, with width and height right
  // after its size field; the rest stays zero.
  PutLe(video.format, 48, 40, 4);  // biSize
  PutLe(video.format, 52, static_cast<uint32_t>(width), 4);
  PutLe(video.format, 56, static_cast<uint32_t>(height), 4);
  types.push_back(std::move(video));
  if (audio) {
    MediaType sound{kMajorTypeAudio, 0x000000FF, std::vector<uint8_t>(kWaveFormatSize, 0)};
    PutLe(sound.format, 0, 0xFF, 2);
    PutLe(sound.format, 2, kChannels, 2);
    PutLe(sound.format, 4, kSampleRate, 4);
    types.push_back(std::move(sound));
  }
  return types;
}

}  // namespace halvane::fixture
