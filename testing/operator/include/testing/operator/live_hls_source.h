// A few seconds of H.264 and AAC test media cut into MPEG-TS segments by ffmpeg (its
// test sources), made once into a scratch folder and then held in memory, for the media
// origin's live stream to loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport::imitation {

struct LiveHlsSource {
  std::vector<std::string> segments;  // MPEG-TS bytes
  std::vector<double> durations;      // seconds, one per segment

  // Runs ffmpeg in `dir` (which must exist); nothing when it fails (see dir/ffmpeg.log).
  static std::optional<LiveHlsSource> Make(const std::filesystem::path& dir, int seconds = 4,
                                           int segment_seconds = 1);
};

}  // namespace testsupport::imitation
