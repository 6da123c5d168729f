#include "testing/swarm/live_encoder.h"

#include <csignal>
#include <sstream>

#include "testing/swarm/agent_folder.h"

namespace testsupport::swarm {

bool LiveEncoder::Start(const std::filesystem::path& dir, int segment_seconds, int window,
                        const std::vector<std::string>& launcher) {
  dir_ = dir;
  std::filesystem::create_directories(dir_);
  const int fps = 25;
  // A key frame at every segment start, so that each segment plays on its own; the
  // segments and the playlist are written under temporary names and renamed, so the
  // origin never serves half a file. Old segments stay: players and checks may still
  // compare what they got with them.
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re",
       "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=" + std::to_string(fps),
       "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
       "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
       "-g", std::to_string(fps * segment_seconds), "-keyint_min", std::to_string(fps * segment_seconds),
       "-sc_threshold", "0", "-c:a", "aac", "-b:a", "64k",
       "-f", "hls", "-hls_time", std::to_string(segment_seconds), "-hls_list_size", std::to_string(window),
       "-hls_flags", "temp_file+omit_endlist", "-hls_segment_filename", (dir_ / "seg_%d.ts").string(),
       playlist().string()});
  ffmpeg_ = ChildProcess::Start(argv, {}, dir_.parent_path() / "encoder.log");
  return ffmpeg_.has_value();
}

std::vector<std::string> ListedSegments(const std::string& playlist) {
  std::vector<std::string> names;
  std::istringstream lines(playlist);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

bool LiveEncoder::WaitForSegments(size_t segments, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        return ListedSegments(ReadText(playlist())).size() >= segments;
      },
      timeout, std::chrono::milliseconds(100));
}

bool LiveEncoder::running() { return ffmpeg_ && ffmpeg_->running(); }

void LiveEncoder::Stop() {
  if (!ffmpeg_) return;
  if (ffmpeg_->running()) {
    ffmpeg_->Kill(SIGINT);
    if (!ffmpeg_->Wait(std::chrono::seconds(5))) ffmpeg_->Kill(SIGKILL);
  }
  ffmpeg_->Wait(std::chrono::seconds(5));
  ffmpeg_.reset();
}

}  // namespace testsupport::swarm
