/*
 * Makes a short test stream by running ffmpeg in a given directory and loads the result into
 * memory. ffmpeg writes the segment files and a playlist; Make then reads that playlist line by
 * line and pairs each duration with the file named after it, so that segments and durations stay
 * parallel vectors. A step that fails yields nullopt, not a partial source.
 */
#include "testing/operator/live_hls_source.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "testing/process.h"

namespace testsupport::imitation {

namespace {
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

std::optional<LiveHlsSource> LiveHlsSource::Make(const std::filesystem::path& dir, int seconds,
                                                 int segment_seconds) {
  if (seconds <= 0 || segment_seconds <= 0) return std::nullopt;
  const std::string fps = "25";
  // The video runs at 25 frames a second, so segments of 2 seconds get a group of 50 frames.
  const std::string gop = std::to_string(25 * segment_seconds);
  // A key frame at every segment boundary, so that segments cut where asked.
  std::vector<std::string> argv{
      "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
      "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=" + fps,
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
      "-t", std::to_string(seconds),
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", gop, "-keyint_min", gop,
      "-sc_threshold", "0",
      "-c:a", "aac", "-b:a", "64k",
      "-f", "hls", "-hls_time", std::to_string(segment_seconds), "-hls_list_size", "0",
      "-hls_segment_filename", (dir / "source%03d.ts").string(), (dir / "source.m3u8").string()};
  auto child = ChildProcess::Start(argv, {}, dir / "ffmpeg.log", dir);
  if (!child) return std::nullopt;
  auto status = child->Wait(std::chrono::seconds(120));
  // A missing status and a non-zero one both count as failure, so the playlist is read only after
  // ffmpeg has ended well.
  if (!status || *status != 0) return std::nullopt;

  auto playlist = ReadFile(dir / "source.m3u8");
  if (!playlist) return std::nullopt;
  LiveHlsSource source;
  std::istringstream lines(*playlist);
  std::string line;
  double duration = -1;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#EXTINF:", 0) == 0) {
      // Skips the 8 characters of the tag; strtod stops at the comma, so "#EXTINF:1.000000," gives
      // 1.0.
      duration = std::strtod(line.c_str() + 8, nullptr);
    } else if (!line.empty() && line[0] != '#' && duration > 0) {
      auto bytes = ReadFile(dir / line);
      if (!bytes || bytes->empty()) return std::nullopt;
      source.segments.push_back(std::move(*bytes));
      source.durations.push_back(duration);
      // Used up: a file name without an #EXTINF line of its own is ignored.
      duration = -1;
    }
  }
  if (source.segments.empty()) return std::nullopt;
  return source;
}

}  // namespace testsupport::imitation
