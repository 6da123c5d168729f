/*
 * Serves a generated live HLS stream from a MediaOrigin and checks which segments the playlist
 * lists and which can be fetched as time moves on. The stream's clock is a variable that the test
 * sets, so the window moves without any waiting. A fetched segment is finally given to ffprobe,
 * which has to find H.264 and AAC in it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "https_client.h"
#include "testing/operator/media_origin.h"
#include "testing/process.h"

namespace testsupport::imitation {
namespace {

using imitation_tests::Get;
using imitation_tests::SharedCa;

uint64_t MediaSequence(const std::string& playlist) {
  auto at = playlist.find("#EXT-X-MEDIA-SEQUENCE:");
  // Without the tag the result is the largest 64-bit value, which matches no expected number. The
  // tag is 22 characters long with its colon, so the digits start there, and stoull stops at the
  // line end.
  return at == std::string::npos ? ~0ull : std::stoull(playlist.substr(at + 22));
}

std::vector<std::string> SegmentUris(const std::string& playlist) {
  std::vector<std::string> uris;
  std::istringstream lines(playlist);
  std::string line;
  while (std::getline(lines, line)) {
    // In an M3U8 playlist, lines starting with # are tags or comments; the other non-empty lines
    // are URIs.
    if (!line.empty() && line[0] != '#') uris.push_back(line);
  }
  return uris;
}

TEST(LiveHls, WindowAdvancesAndSegmentsAreH264AndAac) {
  TempDir dir("live-hls");
  auto source = LiveHlsSource::Make(dir.path(), 3, 1);
  ASSERT_TRUE(source) << "ffmpeg failed; see ffmpeg.log";
  ASSERT_GE(source->segments.size(), 2u);

  // Atomic because the origin reads it while serving, on another thread than the test's. Declared
  // before the origin, so it outlives the callback that refers to it.
  std::atomic<uint64_t> now_ms{0};
  MediaOrigin origin;
  origin.SetClock([&] { return now_ms.load(); });
  // Three segments are listed at a time, and the window moves on by one every 1000 ms.
  origin.AddLiveStream("/live/demo", *source, {3, 1000});
  ASSERT_TRUE(origin.Start({SharedCa().server().certificate, SharedCa().server().key}));
  const std::string base = origin.base_url() + "/live/demo/";

  auto first = Get(base + "index.m3u8", SharedCa().ca_certificate());
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(MediaSequence(first.body), 0u);
  EXPECT_EQ(SegmentUris(first.body), (std::vector<std::string>{"seg0.ts", "seg1.ts", "seg2.ts"}));

  // 2500 / 1000 rounded down is 2, so the window holds 2, 3 and 4.
  now_ms = 2500;
  auto later = Get(base + "index.m3u8", SharedCa().ca_certificate());
  EXPECT_EQ(MediaSequence(later.body), 2u);
  EXPECT_EQ(SegmentUris(later.body), (std::vector<std::string>{"seg2.ts", "seg3.ts", "seg4.ts"}));
  EXPECT_EQ(origin.LiveFirstSequence("/live/demo"), 2u);

  // A segment listed now, one listed just before, and one not yet made.
  auto segment = Get(base + "seg3.ts", SharedCa().ca_certificate());
  ASSERT_EQ(segment.status, 200);
  EXPECT_EQ(segment.Header("Content-Type"), "video/mp2t");
  // Sequence numbers keep growing while the source repeats: with two source segments, number 3 is
  // segment 3 % 2 = 1.
  EXPECT_EQ(segment.body, source->segments[3 % source->segments.size()]);
  EXPECT_EQ(Get(base + "seg0.ts", SharedCa().ca_certificate()).status, 200);
  EXPECT_EQ(Get(base + "seg5.ts", SharedCa().ca_certificate()).status, 404);
  EXPECT_EQ(Get(base + "segx.ts", SharedCa().ca_certificate()).status, 404);

  // Ranges of a live segment work as for any file.
  imitation_tests::HttpRequest ranged;
  ranged.url = base + "seg3.ts";
  // Both ends are included, so this asks for 188 bytes, one MPEG-TS packet.
  ranged.range = "0-187";
  auto part = imitation_tests::Fetch(ranged, SharedCa().ca_certificate());
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, segment.body.substr(0, 188));

  std::ofstream(dir.path() / "fetched.ts", std::ios::binary) << segment.body;
  // With -show_streams, ffprobe prints a codec_name line for each stream, and the log file
  // receives that output.
  auto child = ChildProcess::Start({"ffprobe", "-v", "error", "-show_streams", (dir.path() / "fetched.ts").string()},
                                   {}, dir.path() / "ffprobe.log");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(std::chrono::seconds(60)), 0);
  std::ifstream log(dir.path() / "ffprobe.log");
  std::stringstream streams;
  streams << log.rdbuf();
  EXPECT_NE(streams.str().find("codec_name=h264"), std::string::npos) << streams.str();
  EXPECT_NE(streams.str().find("codec_name=aac"), std::string::npos) << streams.str();
}

}  // namespace
}  // namespace testsupport::imitation
