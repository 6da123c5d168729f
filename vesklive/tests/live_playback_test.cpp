// A real player (ffmpeg) watches a live stream through the loopback server while the
// engine answers nothing: the coordinator's direct HTTPS path serves every playlist and
// segment from the origin imitation. The result must decode, every segment must be the
// origin's, and every playlist must withhold the newest entries.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>

#include "coordinator/hls_coordinator.h"
#include "fake_engine_link.h"
#include "server/http_server.h"
#include "test_origin.h"
#include "testing/operator/live_hls_source.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::imitation::LiveHlsSource;
using testsupport::imitation::LiveLoop;
using testsupport::imitation::MediaOrigin;

// Puts ffmpeg in front of the server and an imitation origin behind it, and judges the run from
// what passed between them. The server's factory wraps a real HLSCoordinator in a
// RecordingCoordinator, which copies each playlist and segment into one shared Served before
// handing it on. Once the player has ended and the server is released, the test decodes the
// recording, compares the segments with the source and the playlists with the origin's position.
// The origin and Served are declared before the server because the wrappers hold references to
// them.
constexpr uint64_t kWindow = 6;
// The origin's window moves on by one segment each second.
constexpr uint64_t kAdvanceMs = 1000;
// The path as the origin knows it; the player's URL has /fennlive in front of it.
const std::string kMount = "/u1/main/p1";

// Filled from the server's side while the player runs and read by the test afterwards, both under
// the mutex.
struct Served {
  std::mutex mutex;
  std::vector<std::pair<std::string, uint64_t>> playlists;  // text, origin's newest sequence afterwards
  std::vector<std::pair<std::string, std::string>> segments;  // stripped path, bytes
};

// Passes everything to the real coordinator and keeps what the player got.
class RecordingCoordinator : public vesk::Coordinator {
 public:
  // Owns the inner coordinator but only borrows the record and the origin.
  RecordingCoordinator(std::unique_ptr<vesk::HLSCoordinator> inner, Served& served, const MediaOrigin& origin)
      : inner_(std::move(inner)), served_(served), origin_(origin) {}
  void OnResponse(std::string_view body) override { inner_->OnResponse(body); }
  void OnFailed() override { inner_->OnFailed(); }
  void SetLocation(std::string location, std::string name) override { inner_->SetLocation(location, name); }
  vesk::PlaylistResult GetPlaylist() override {
    vesk::PlaylistResult result = inner_->GetPlaylist();
    // With a first sequence of 10 the newest is 10 + 6 - 1 = 15. It is read after the playlist was
    // built: if the window moves in between, the number grows and the later check gets looser, so
    // the race cannot fail the test.
    uint64_t newest = origin_.LiveFirstSequence(kMount).value_or(0) + kWindow - 1;
    // Taken only after the inner call, so a slow fetch does not hold up other requests.
    std::lock_guard lock(served_.mutex);
    served_.playlists.emplace_back(result.text, newest);
    return result;
  }
  std::string GetChunk(std::string_view path) override {
    std::string bytes = inner_->GetChunk(path);
    std::lock_guard lock(served_.mutex);
    // An empty answer is kept too, and would fail the comparison with the source later.
    served_.segments.emplace_back(std::string(path), bytes);
    return bytes;
  }
  bool IsExpired() const override { return inner_->IsExpired(); }

 private:
  std::unique_ptr<vesk::HLSCoordinator> inner_;
  Served& served_;
  const MediaOrigin& origin_;
};

// Gives the numbers in playlist order, so the last one is the newest listed. A line must match as
// a whole: seg12.ts gives 12, while tags and URIs with a directory are passed over.
std::vector<uint64_t> ListedSequences(const std::string& playlist) {
  std::vector<uint64_t> sequences;
  static const std::regex kSegment(R"(^seg(\d+)\.ts$)");
  std::istringstream lines(playlist);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, kSegment)) sequences.push_back(std::stoull(match[1]));
  }
  return sequences;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(LivePlayback, FfmpegPlaysThroughTheDirectOriginPath) {
  testsupport::TempDir dir("live-play");
  auto source = LiveHlsSource::Make(dir.path(), 24, 1);
  ASSERT_TRUE(source) << "ffmpeg failed; see " << (dir.path() / "ffmpeg.log");

  MediaOrigin origin;
  origin.AddLiveStream(kMount, *source, {kWindow, kAdvanceMs});
  std::string domain = vesklive_test::StartOrigin(origin);
  ASSERT_FALSE(domain.empty());

  // One link for every coordinator. Its small timeouts keep the wait for an engine that never
  // answers short, so the direct path takes over soon.
  auto link = std::make_shared<vesklive_test::FakeEngineLink>();  // answers nothing, holds nothing
  link->settings.domain = domain;
  link->settings.meta_timeout = 100;
  link->settings.segment_timeout = 100;
  link->settings.segment_delay_time = 2000;

  Served served;
  vesk::HttpServerOptions options;
  options.port = testsupport::FreeLoopbackPort();
  // Declared before the server, which keeps a pointer to it.
  std::ofstream exchange_log(dir.path() / "exchanges.log");
  options.exchange_log = &exchange_log;
  vesk::CHTTPServer server(
      [&](const vesk::StreamPath& path) {
        return std::make_shared<RecordingCoordinator>(std::make_unique<vesk::HLSCoordinator>(path.key, link),
                                                      served, origin);
      },
      options);
  server.Initialize();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server.listening(); }, 10s));

  auto out = dir.path() / "out.ts";
  std::string url = "http://127.0.0.1:" + std::to_string(options.port) + "/fennlive/u1/main/p1/index.m3u8";
  // Copying the streams keeps the delivered packets as they are, so damage is not hidden by a new
  // encoding. The -t 8 is what ends the run, as a live playlist has no end.
  auto player = ChildProcess::Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", url,
                                     "-c", "copy", "-t", "8", "-f", "mpegts", out.string()},
                                    {}, dir.path() / "player.log");
  ASSERT_TRUE(player);
  ASSERT_EQ(player->Wait(120s), 0) << ReadFile(dir.path() / "player.log");
  // After this no request can add to the record or to the link's list.
  server.Release();

  // The recording decodes without a single error.
  auto decode = ChildProcess::Start({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", out.string(), "-f",
                                     "null", "-"},
                                    {}, dir.path() / "decode.log");
  ASSERT_TRUE(decode);
  ASSERT_EQ(decode->Wait(120s), 0);
  // ffmpeg can exit with 0 after decoding errors it got over, so the exit status alone is not
  // enough.
  EXPECT_EQ(ReadFile(dir.path() / "decode.log"), "");
  auto probe = ChildProcess::Start({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration",
                                    "-of", "default=nw=1", out.string()},
                                   {}, dir.path() / "probe.log");
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->Wait(60s), 0);
  std::string probed = ReadFile(dir.path() / "probe.log");
  EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed;
  EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed;
  std::smatch duration;
  ASSERT_TRUE(std::regex_search(probed, duration, std::regex(R"(duration=([0-9.]+))"))) << probed;
  // One second less than the 8 asked for, as the cut falls on packet boundaries.
  EXPECT_GE(std::stod(duration[1]), 7.0) << probed;

  std::lock_guard lock(served.mutex);
  // Has the same window and pace as the stream added to the origin; otherwise sequences would map
  // to the wrong source segments.
  LiveLoop loop{source->durations, kWindow, kAdvanceMs};
  ASSERT_GE(served.segments.size(), 7u);
  for (const auto& [path, bytes] : served.segments) {
    std::smatch match;
    std::string name = path.substr(path.rfind('/') + 1);
    ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(seg(\d+)\.ts)"))) << path;
    uint64_t sequence = std::stoull(match[1]);
    // The sequence number is turned into an index of the source, and the bytes are compared whole,
    // so a cut or swapped segment fails.
    EXPECT_EQ(bytes, source->segments[testsupport::imitation::SourceIndexOf(loop, sequence)]) << path;
  }
  ASSERT_FALSE(served.playlists.empty());
  for (const auto& [text, newest] : served.playlists) {
    std::vector<uint64_t> listed = ListedSequences(text);
    ASSERT_FALSE(listed.empty()) << text;
    // With 15 as the newest, 13 is the last that may be listed. Adding on the left avoids an
    // unsigned subtraction that could wrap for a small newest.
    EXPECT_LE(listed.back() + 2, newest) << text;  // the two newest are withheld
    EXPECT_LE(listed.size(), 5u) << text;  // the window of seven less the two
  }
  // The origin saw direct GETs of the playlist and of every segment the player got.
  EXPECT_GE(origin.Requests("media").size(), served.playlists.size() + served.segments.size());
  // The engine was asked for media at least once per playlist, so the direct path served as the
  // fallback and not as the first choice.
  EXPECT_GE(link->media_requests.size(), served.playlists.size());
}

}  // namespace
