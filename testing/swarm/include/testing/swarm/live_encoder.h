// A live HLS stream that ffmpeg makes without end from its test sources (H.264 and
// AAC, 2-second segments "seg_<sequence>.ts", a sliding window of "index.m3u8"), at
// real-time pace, into one folder that the media origins serve. Owned by the swarm.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/process.h"

namespace testsupport::swarm {

class LiveEncoder {
 public:
  // Starts ffmpeg writing into `dir` (made when missing); its output goes to
  // `dir`/../encoder.log. False when ffmpeg could not be started. `launcher` goes
  // before ffmpeg's command line (the swarm's child program).
  bool Start(const std::filesystem::path& dir, int segment_seconds = 2, int window = 6,
             const std::vector<std::string>& launcher = {});
  // Waits until the playlist lists at least `segments` segments.
  bool WaitForSegments(size_t segments, std::chrono::milliseconds timeout) const;
  // Asks ffmpeg to finish (SIGINT), then kills it when it lingers.
  void Stop();
  bool running();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path playlist() const { return dir_ / "index.m3u8"; }

 private:
  std::filesystem::path dir_;
  std::optional<ChildProcess> ffmpeg_;
};

// The segment names a media playlist lists, in order (CR at line ends ignored).
std::vector<std::string> ListedSegments(const std::string& playlist);

}  // namespace testsupport::swarm
