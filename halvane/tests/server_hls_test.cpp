// The loopback HLS/DASH server on a real socket, fed by fake programs that push the
// muxer's real output, read by an HTTP client and by ffprobe.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <sstream>
#include <thread>

#include "fake_feed.h"
#include "server/hls_server.h"
#include "session/fmp4_reader.h"
#include "session/fmp4_tracks.h"
#include "testing/process.h"

namespace halvane {
namespace {

using fixture::FakeProgram;

constexpr const char* kPage = "http://127.0.0.2:8123";

// Waits for an event that the server's threads bring about.
template <typename Condition>
bool WaitFor(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An attribute's value in a manifest, and a manifest time in seconds since the epoch.
std::string Attribute(const std::string& manifest, const std::string& name) {
  size_t at = manifest.find(" " + name + "=\"");
  if (at == std::string::npos) return std::string();
  at += name.size() + 3;
  return manifest.substr(at, manifest.find('"', at) - at);
}
int64_t UtcSeconds(const std::string& utc) {
  std::tm tm{};
  return strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) ? static_cast<int64_t>(timegm(&tm)) : -1;
}
// "PT<n>S" in seconds, or -1.
int64_t DurationSeconds(const std::string& text) {
  if (text.size() < 4 || text.rfind("PT", 0) != 0 || text.back() != 'S') return -1;
  return std::atoll(text.substr(2).c_str());
}

class HlsServerTest : public ::testing::Test {
 protected:
  // A raw connection to the server; -1 when it fails.
  int ConnectToServer() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static void SetUpTestSuite() {
    testsupport::TempDir dir("halvane_server");
    auto units = fixture::EncodeUnits(dir.path(), "main", {.width = 320, .height = 180, .seconds = 10});
    outputs_ = new std::vector<MuxOutput>(fixture::MuxUnits(units, 320, 180));
  }
  static void TearDownTestSuite() { delete outputs_; }

  void SetUp() override {
    ASSERT_GE(outputs_->size(), 6u);
    HlsServerOptions options;
    options.port = 0;
    options.allowed_origins = {kPage};
    options.allowed_servers = {"127.0.0.1"};
    server_ = std::make_unique<CHLSServer>(options, [this](const FeedRequest& request) {
      return programs_[request.key].Subscribe(request);
    });
    ASSERT_TRUE(server_->Start());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  void TearDown() override { server_.reset(); }

  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) { return client_->Get(path, headers); }
  // A create of the deployment's page.
  std::string Create(uint64_t key, const std::string& extra = "") {
    auto res = Get("/create?prgmid=" + std::to_string(key) + "&pprgmid=" + std::to_string(key) +
                       "&rprgmid=" + std::to_string(key) + "&ip=127.0.0.1" + extra,
                   {{"Origin", kPage}});
    return res && res->status == 200 ? res->body : "status " + std::to_string(res ? res->status : -1);
  }
  bool Started(uint64_t key) {
    auto res = Get("/isstart?pprgmid=" + std::to_string(key));
    return res && res->body == "true\n";
  }
  std::string Base() { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  static std::vector<MuxOutput>* outputs_;
  std::map<uint64_t, FakeProgram> programs_;  // filled before the sessions subscribe
  std::unique_ptr<CHLSServer> server_;
  std::unique_ptr<httplib::Client> client_;
  testsupport::TempDir dir_{"halvane_server"};
};

std::vector<MuxOutput>* HlsServerTest::outputs_ = nullptr;

TEST_F(HlsServerTest, CreateAnswersThePlayerAddress) {
  programs_[77];
  EXPECT_EQ(Create(77, "&protocol=dash"), Base() + "/77/index.mpd\n");
  EXPECT_EQ(Create(77), Base() + "/77/index.m3u8\n");
  EXPECT_EQ(programs_[77].requests().size(), 2u);  // no fragment yet: replaced

  const struct {
    const char* query;
    int status;
  } bad[] = {
      {"prgmid=1&rprgmid=1&ip=127.0.0.1", 400},                      // no pprgmid
      {"prgmid=1&pprgmid=12a&rprgmid=1&ip=127.0.0.1", 400},          // not digits
      {"prgmid=1&pprgmid=-5&rprgmid=1&ip=127.0.0.1", 400},
      {"prgmid=1&pprgmid=99999999999999999999&rprgmid=1&ip=127.0.0.1", 400},  // over 64 bits
      {"prgmid=1&pprgmid=%2F..%2F&rprgmid=1&ip=127.0.0.1", 400},
      {"prgmid=1&pprgmid=5&rprgmid=1&ip=10.0.0.9", 403},            // not a deployment server
      {"prgmid=1&pprgmid=5&rprgmid=1&ip=evil.example", 403},
      {"prgmid=1&pprgmid=5&rprgmid=1", 403},
  };
  for (const auto& c : bad) {
    auto res = Get(std::string("/create?") + c.query, {{"Origin", kPage}});
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query;
  }
  EXPECT_EQ(server_->session_count(), 1u);
}

// A page elsewhere (an <img> needs no script) must not make the engine join swarms.
TEST_F(HlsServerTest, OnlyTheDeploymentsPagesCreate) {
  programs_[78];
  const std::string query = "/create?prgmid=78&pprgmid=78&rprgmid=78&ip=127.0.0.1";
  const struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 403},                                                              // neither Origin nor Referer
      {{{"Referer", "http://evil.example/page.html"}}, 403},
      {{{"Referer", "http://127.0.0.2:8123.evil.example/"}}, 403},
      {{{"Referer", "127.0.0.2:8123/page.html"}}, 403},                       // no scheme
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}, {"Referer", std::string(kPage) + "/page.html"}}, 403},  // the Origin decides
  };
  for (const auto& c : cases) {
    auto res = Get(query, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << (c.headers.empty() ? "no headers" : c.headers.begin()->second);
  }
  EXPECT_EQ(server_->session_count(), 0u);
  EXPECT_TRUE(programs_[78].requests().empty());
  // Without an Origin, the Referer's page decides.
  auto res = Get(query, {{"Referer", std::string(kPage) + "/live/page.html?x=1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(programs_[78].requests().size(), 1u);
}

TEST_F(HlsServerTest, BadRequestsGetClearStatuses) {
  const struct {
    const char* path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/77/index.m3u8", {{"Host", "evil.example:80"}}, 403},
      {"/77/index.m3u8", {{"Host", "127.0.0.1:1"}}, 403},
      {"/77/index.m3u8", {{"Origin", "http://evil.example"}}, 403},
      {"/77/index.m3u8", {{"Origin", kPage}}, 200},
      {"/77/index.m3u8", {}, 200},  // unknown program: the minimal playlist
      {"/nothing", {}, 404},
      {"/stop", {}, 404},  // debug routes are off
      {"/dump", {}, 404},
      {"/abc/index.m3u8", {}, 400},
      {"/77/other.m3u8", {}, 400},
      {"/77/x/index.m3u8", {}, 400},
      {"/77/x.m4s", {}, 400},
      {"/77/-1.m4s", {}, 400},
      {"/77/99999999999.m4s", {}, 400},
      {"/77/init_a.mp4", {}, 400},
      {"/77/5.m4s", {}, 404},
      {"/77/init_0.mp4", {}, 404},
      {"/77/index.mpd", {}, 404},
      {"/isstart?pprgmid=x", {}, 400},
  };
  for (const auto& c : cases) {
    auto res = Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status >= 400) {
      EXPECT_EQ(res->body, "<p>Error Status: <span style='color:red;'>" + std::to_string(c.status) + "</span></p>")
          << c.path;
    }
  }
  auto minimal = Get("/77/index.m3u8", {{"Origin", kPage}});
  EXPECT_EQ(minimal->body, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n");
  EXPECT_EQ(minimal->get_header_value("Access-Control-Allow-Origin"), kPage);
  EXPECT_EQ(Get("/77/master.m3u8")->body,
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=6144000,RESOLUTION=1920x1080\nindex.m3u8\n");
  EXPECT_EQ(Get("/isstart?pprgmid=77")->body, "false\n");

  // Preflight: private-network access only for the allow-list.
  httplib::Headers preflight = {{"Origin", kPage}, {"Access-Control-Request-Private-Network", "true"}};
  auto granted = client_->Options("/77/index.m3u8", preflight);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->get_header_value("Access-Control-Allow-Private-Network"), "true");
  preflight.find("Origin")->second = "http://evil.example";
  auto refused = client_->Options("/77/index.m3u8", preflight);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Private-Network"));
}

TEST_F(HlsServerTest, FfprobeReadsTheServedProgram) {
  FakeProgram& program = programs_[1001];
  ASSERT_EQ(Create(1001), Base() + "/1001/index.m3u8\n");
  EXPECT_FALSE(Started(1001));
  program.PushOutputs(*outputs_);
  program.PushEnd();
  ASSERT_TRUE(WaitFor([&] { return Started(1001); }));
  ASSERT_TRUE(WaitFor([&] { return Get("/1001/index.m3u8")->body.find("#EXT-X-ENDLIST") != std::string::npos; }));

  // A session that serves fragments is kept by the next create.
  EXPECT_EQ(Create(1001, "&protocol=dash"), Base() + "/1001/index.mpd\n");
  EXPECT_EQ(program.requests().size(), 1u);

  std::string playlist = Get("/1001/index.m3u8")->body;
  EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:2\n"), std::string::npos) << playlist;
  EXPECT_NE(playlist.find("#EXT-X-MAP:URI=\"init_0.mp4\"\n"), std::string::npos) << playlist;
  auto fragment = Get("/1001/2.m4s", {{"Origin", kPage}});
  ASSERT_EQ(fragment->status, 200);
  EXPECT_EQ(fragment->body, std::string((*outputs_)[2].bytes.begin(), (*outputs_)[2].bytes.end()));
  EXPECT_EQ(fragment->get_header_value("Content-Type"), "video/iso.segment");
  auto init = Get("/1001/init_0.mp4");
  ASSERT_EQ(init->status, 200);
  EXPECT_EQ(init->body.size(), outputs_->front().bytes.size());

  auto mpd = Get("/1001/index.mpd");
  ASSERT_EQ(mpd->status, 200);
  EXPECT_EQ(mpd->get_header_value("Content-Type"), "application/dash+xml");
  // An adaptation set per track, in this order, each naming its own files.
  std::vector<size_t> at;
  for (const char* part :
       {"availabilityStartTime=\"20", "<AdaptationSet id=\"0\" contentType=\"video\"",
        "<SegmentTemplate media=\"video_$Number$.m4s\" initialization=\"video_init_0.mp4\"", "startNumber=\"1\"",
        "mimeType=\"video/mp4\" codecs=\"avc1.64001f\" bandwidth=\"800000\" width=\"320\" height=\"180\"",
        "</AdaptationSet>", "<AdaptationSet id=\"1\" contentType=\"audio\"",
        "<SegmentTemplate media=\"audio_$Number$.m4s\" initialization=\"audio_init_0.mp4\"", "startNumber=\"1\"",
        "mimeType=\"audio/mp4\" codecs=\"mp4a.40.2\" bandwidth=\"", "</AdaptationSet>", "</Period>"}) {
    at.push_back(mpd->body.find(part, at.empty() ? 0 : at.back() + 1));
    EXPECT_NE(at.back(), std::string::npos) << part << "\n" << mpd->body;
  }
  EXPECT_EQ(mpd->body.find("<AdaptationSet", mpd->body.find("contentType=\"audio\"")), std::string::npos) << mpd->body;

  // The files the manifest names are each track's part of the muxed ones.
  const TrackIds ids = FindTracks(outputs_->front().bytes);
  ASSERT_TRUE(ids.video && ids.audio);
  const struct {
    const char* path;
    std::optional<std::vector<uint8_t>> body;
  } track_files[] = {
      {"/1001/video_init_0.mp4", InitSegmentOfTrack(outputs_->front().bytes, *ids.video)},
      {"/1001/audio_init_0.mp4", InitSegmentOfTrack(outputs_->front().bytes, *ids.audio)},
      {"/1001/video_2.m4s", FragmentOfTrack((*outputs_)[2].bytes, *ids.video)},
      {"/1001/audio_2.m4s", FragmentOfTrack((*outputs_)[2].bytes, *ids.audio)},
  };
  for (const auto& file : track_files) {
    ASSERT_TRUE(file.body) << file.path;
    auto res = Get(file.path);
    ASSERT_TRUE(res) << file.path;
    EXPECT_EQ(res->status, 200) << file.path;
    EXPECT_EQ(res->body, std::string(file.body->begin(), file.body->end())) << file.path;
  }
  for (const char* missing : {"/1001/video_init_1.mp4", "/1001/audio_99.m4s", "/1002/video_2.m4s"}) {
    EXPECT_EQ(Get(missing)->status, 404) << missing;
  }

  auto probed = fixture::RunTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:packet=codec_type,dts",
                                  "-of", "compact=p=0:nk=1", Base() + "/1001/index.m3u8"},
                                 dir_.path());
  ASSERT_TRUE(probed);
  std::map<std::string, std::vector<long long>> dts;
  std::vector<std::string> codecs;
  std::istringstream lines(*probed);
  for (std::string line; std::getline(lines, line);) {
    auto bar = line.find('|');
    if (bar == std::string::npos) {
      codecs.push_back(line);
    } else if (line.substr(bar + 1) != "N/A") {
      dts[line.substr(0, bar)].push_back(std::stoll(line.substr(bar + 1)));
    }
  }
  EXPECT_NE(std::find(codecs.begin(), codecs.end(), "h264"), codecs.end()) << *probed;
  EXPECT_NE(std::find(codecs.begin(), codecs.end(), "aac"), codecs.end()) << *probed;
  EXPECT_GT(dts["video"].size(), 200u);
  EXPECT_GT(dts["audio"].size(), 400u);
  for (const auto& [type, times] : dts) {
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()), times.end()) << type;
  }
}

// A manifest asked before the feed's first init segment waits for it rather than name
// no codecs, which a DASH player cannot play; it gives up after its bound.
TEST_F(HlsServerTest, ManifestWaitsForTheFirstInitSegment) {
  FakeProgram& program = programs_[1003];
  ASSERT_EQ(Create(1003, "&protocol=dash"), Base() + "/1003/index.mpd\n");
  std::thread feed([&] {
    ASSERT_TRUE(WaitFor([&] { return program.subscribers() == 1; }));
    // Most likely after the request below arrived; the answer is the same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    program.PushOutputs(*outputs_);
  });
  auto mpd = Get("/1003/index.mpd");
  feed.join();
  ASSERT_TRUE(mpd);
  EXPECT_EQ(mpd->status, 200);
  EXPECT_NE(mpd->body.find("codecs=\"avc1.64001f\""), std::string::npos) << mpd->body;
  EXPECT_NE(mpd->body.find("codecs=\"mp4a.40.2\""), std::string::npos) << mpd->body;

  server_.reset();
  HlsServerOptions options;
  options.port = 0;
  options.allowed_origins = {kPage};
  options.allowed_servers = {"127.0.0.1"};
  options.manifest_wait = std::chrono::milliseconds(200);
  server_ = std::make_unique<CHLSServer>(options, programs_[1004].AsSubscribe());
  ASSERT_TRUE(server_->Start());
  client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  ASSERT_EQ(Create(1004, "&protocol=dash"), Base() + "/1004/index.mpd\n");
  mpd = Get("/1004/index.mpd");
  ASSERT_TRUE(mpd);
  EXPECT_EQ(mpd->status, 200);
  EXPECT_NE(mpd->body.find("codecs=\"\""), std::string::npos) << mpd->body;
  EXPECT_EQ(mpd->body.find("contentType=\"audio\""), std::string::npos) << mpd->body;
}

// A reader at the live edge asks for the fragment being made: the server answers it once
// it is stored instead of a 404 (on which FFmpeg's reader skips to the next number and
// runs away from the stream). The manifest's start time lies in the past, and its
// time-shift buffer never reaches back before it (players reckon without a sign).
TEST_F(HlsServerTest, TheFragmentBeingMadeIsAnsweredOnceStored) {
  FakeProgram& program = programs_[1005];
  ASSERT_EQ(Create(1005, "&protocol=dash"), Base() + "/1005/index.mpd\n");
  ASSERT_TRUE(WaitFor([&] { return program.subscribers() == 1; }));
  program.SetInit(outputs_->front().bytes);
  program.Push((*outputs_)[1].bytes);
  ASSERT_TRUE(WaitFor([&] { return Get("/1005/1.m4s")->status == 200; }));

  auto mpd = Get("/1005/index.mpd");
  ASSERT_EQ(mpd->status, 200);
  const int64_t start = UtcSeconds(Attribute(mpd->body, "availabilityStartTime"));
  const int64_t published = UtcSeconds(Attribute(mpd->body, "publishTime"));
  const int64_t depth_seconds = DurationSeconds(Attribute(mpd->body, "timeShiftBufferDepth"));
  ASSERT_GT(start, 0) << mpd->body;
  EXPECT_GE(depth_seconds, 1) << mpd->body;
  EXPECT_LE(depth_seconds, 10) << mpd->body;
  EXPECT_LE(start + depth_seconds, published) << mpd->body;

  std::thread feed([&] {
    // Most likely after the request below arrived; the answer is the same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    program.Push((*outputs_)[2].bytes);
  });
  auto next = Get("/1005/2.m4s");
  feed.join();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, std::string((*outputs_)[2].bytes.begin(), (*outputs_)[2].bytes.end()));
  // A number far past the newest is not waited for.
  EXPECT_EQ(Get("/1005/9.m4s")->status, 404);
}

// A start may bring a burst of older fragments, more than the session keeps: the
// manifest's timeline follows the session's newest fragment, so that the number a player
// reckons for now and every number of the time-shift buffer are stored, and later answers
// keep the timeline of the first.
TEST_F(HlsServerTest, AfterABurstOfOlderFragmentsTheManifestNamesStoredOnes) {
  server_.reset();
  HlsServerOptions options;
  options.port = 0;
  options.allowed_origins = {kPage};
  options.allowed_servers = {"127.0.0.1"};
  options.window = 1;  // two fragments kept
  server_ = std::make_unique<CHLSServer>(options, programs_[1006].AsSubscribe());
  ASSERT_TRUE(server_->Start());
  client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  FakeProgram& program = programs_[1006];
  ASSERT_EQ(Create(1006, "&protocol=dash"), Base() + "/1006/index.mpd\n");
  ASSERT_TRUE(WaitFor([&] { return program.subscribers() == 1; }));
  auto sequence = [&](size_t output) { return ReadFragmentTiming((*outputs_)[output].bytes).value().sequence; };
  const size_t held_back = outputs_->size() - 1;
  program.SetInit(outputs_->front().bytes);
  for (size_t i = 1; i < held_back; ++i) program.Push((*outputs_)[i].bytes);
  const uint32_t newest = sequence(held_back - 1);
  const std::string newest_path = "/1006/video_" + std::to_string(newest) + ".m4s";
  ASSERT_TRUE(WaitFor([&] { return Get(newest_path)->status == 200; }));
  ASSERT_GT(newest, sequence(1) + 1);  // the first fragments are gone

  auto mpd = Get("/1006/index.mpd");
  ASSERT_EQ(mpd->status, 200);
  const int64_t start = UtcSeconds(Attribute(mpd->body, "availabilityStartTime"));
  const int64_t published = UtcSeconds(Attribute(mpd->body, "publishTime"));
  const int64_t depth = DurationSeconds(Attribute(mpd->body, "timeShiftBufferDepth"));
  const int64_t start_number = std::atoll(Attribute(mpd->body, "startNumber").c_str());
  ASSERT_GT(start, 0) << mpd->body;
  ASSERT_GE(depth, 1) << mpd->body;
  EXPECT_EQ(start_number, sequence(1)) << mpd->body;
  // The numbers of now (as FFmpeg's reader reckons it) and of the buffer's oldest time.
  const int64_t now_number = start_number + (published - start) / 2;
  const int64_t oldest_number = start_number + (published - depth - start) / 2;
  EXPECT_GE(oldest_number, newest - 1) << mpd->body;
  EXPECT_GE(now_number, oldest_number) << mpd->body;
  for (int64_t n = oldest_number; n <= std::min<int64_t>(now_number, newest); ++n) {
    EXPECT_EQ(Get("/1006/video_" + std::to_string(n) + ".m4s")->status, 200) << n << "\n" << mpd->body;
  }

  program.Push((*outputs_)[held_back].bytes);
  ASSERT_TRUE(WaitFor([&] { return Get("/1006/" + std::to_string(sequence(held_back)) + ".m4s")->status == 200; }));
  auto later = Get("/1006/index.mpd");
  ASSERT_EQ(later->status, 200);
  EXPECT_EQ(Attribute(later->body, "availabilityStartTime"), Attribute(mpd->body, "availabilityStartTime"));
}

// A feed that tells no bit rate (the engine may not know one) still gets a manifest
// bandwidth: the highest rate of its stored fragments.
TEST_F(HlsServerTest, ManifestBandwidthFallsBackToTheFragmentsRate) {
  FakeProgram& program = programs_[1002];
  program.info.bitrate_kbps = 0;
  ASSERT_EQ(Create(1002, "&protocol=dash"), Base() + "/1002/index.mpd\n");
  program.PushOutputs(*outputs_);
  program.PushEnd();
  ASSERT_TRUE(WaitFor([&] { return Get("/1002/index.m3u8")->body.find("#EXT-X-ENDLIST") != std::string::npos; }));

  // Each track's rate is its own part's.
  const std::vector<uint8_t>& init = outputs_->front().bytes;
  const TrackIds ids = FindTracks(init);
  ASSERT_TRUE(ids.video && ids.audio);
  auto mpd = Get("/1002/index.mpd");
  ASSERT_EQ(mpd->status, 200);
  for (uint32_t id : {*ids.video, *ids.audio}) {
    const uint32_t timescale = ReadInitTimescale(InitSegmentOfTrack(init, id).value_or(init)).value_or(0);
    ASSERT_GT(timescale, 0u);
    double peak_kbps = 0;
    for (size_t i = 1; i < outputs_->size(); ++i) {
      auto fragment = FragmentOfTrack((*outputs_)[i].bytes, id);
      ASSERT_TRUE(fragment);
      auto timing = ReadFragmentTiming(*fragment);
      ASSERT_TRUE(timing);
      double seconds = static_cast<double>(timing->duration_ticks) / timescale;
      peak_kbps = std::max(peak_kbps, std::ceil(fragment->size() * 8 / 1000.0 / seconds));
    }
    ASSERT_GT(peak_kbps, 0);
    const std::string kind = id == *ids.video ? "video/mp4" : "audio/mp4";
    const std::string bandwidth = "bandwidth=\"" + std::to_string(static_cast<int64_t>(peak_kbps) * 1000) + "\"";
    const size_t representation = mpd->body.find("mimeType=\"" + kind + "\"");
    ASSERT_NE(representation, std::string::npos) << mpd->body;
    EXPECT_EQ(mpd->body.find(bandwidth, representation), mpd->body.find("bandwidth=", representation))
        << bandwidth << "\n" << mpd->body;
  }
}

TEST_F(HlsServerTest, StoppedSessionIsReplacedByTheNextCreate) {
  FakeProgram& failing = programs_[5];
  failing.SetInit({kFailureMarker.begin(), kFailureMarker.end()});
  ASSERT_EQ(Create(5), Base() + "/5/index.m3u8\n");
  ASSERT_TRUE(WaitFor([&] { return failing.subscribers() == 0; }));  // stopped: the feed is let go
  failing.SetInit(outputs_->front().bytes);
  ASSERT_EQ(Create(5), Base() + "/5/index.m3u8\n");
  EXPECT_EQ(failing.requests().size(), 2u);
  EXPECT_EQ(failing.subscribers(), 1u);

  // The manager's text keeps a running session and replaces a stopped one.
  EXPECT_EQ(server_->CreateData("protocol=hls&prgmid=5&pprgmid=5&rprgmid=5&ip=127.0.0.1&deploy=1"),
            CHLSServer::CreateResult::kKept);
  EXPECT_EQ(failing.requests().size(), 2u);
  EXPECT_EQ(server_->CreateData("prgmid=5&pprgmid=5&rprgmid=5"), CHLSServer::CreateResult::kServerNotAllowed);
  EXPECT_EQ(server_->CreateData("prgmid=5&pprgmid=5x&rprgmid=5&ip=127.0.0.1"), CHLSServer::CreateResult::kBadQuery);
  FakeProgram& other = programs_[6];
  other.SetInit({kFailureMarker.begin(), kFailureMarker.end()});
  EXPECT_EQ(server_->CreateData("prgmid=6&pprgmid=6&rprgmid=6&ip=127.0.0.1"), CHLSServer::CreateResult::kCreated);
  ASSERT_TRUE(WaitFor([&] { return other.subscribers() == 0; }));
  EXPECT_EQ(server_->CreateData(std::string("prgmid=6&pprgmid=6&rprgmid=6&ip=127.0.0.1\0", 43)),
            CHLSServer::CreateResult::kCreated);
  EXPECT_EQ(other.requests().size(), 2u);
}

// moof { mfhd, traf { tfhd (default duration), trun } } and an mdat of `payload` bytes.
std::vector<uint8_t> LargeFragment(uint32_t sequence, size_t payload) {
  std::vector<uint8_t> bytes;
  auto u32 = [&](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
  };
  auto tag = [&](const char* type) { bytes.insert(bytes.end(), type, type + 4); };
  u32(8 + 16 + (8 + 20 + 16));
  tag("moof");
  u32(16), tag("mfhd"), u32(0), u32(sequence);
  u32(8 + 20 + 16), tag("traf");
  u32(20), tag("tfhd"), u32(0x000008), u32(1), u32(512);  // flags, track, default duration
  u32(16), tag("trun"), u32(0), u32(50);
  u32(static_cast<uint32_t>(8 + payload)), tag("mdat");
  bytes.resize(bytes.size() + payload, 0x55);
  return bytes;
}

TEST_F(HlsServerTest, PlayerLeavingMidSegmentLeavesTheOthersServed) {
  FakeProgram& program = programs_[9];
  program.SetInit(outputs_->front().bytes);
  ASSERT_EQ(Create(9), Base() + "/9/index.m3u8\n");
  program.Push(LargeFragment(1, 16 << 20));
  program.Push(LargeFragment(2, 16 << 20));
  ASSERT_TRUE(WaitFor([&] { return Started(9); }));

  for (int player = 0; player < 4; ++player) {
    const int fd = ConnectToServer();
    ASSERT_GE(fd, 0);
    std::string request = "GET /9/1.m4s HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char head[4096];
    ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);  // the answer has begun
    ::close(fd);
  }
  auto whole = Get("/9/2.m4s");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), LargeFragment(2, 16 << 20).size());
  EXPECT_EQ(Get("/isstart?pprgmid=9")->body, "true\n");
}

// Reading the playlist, the start probe or the manifest is no viewing: only a fragment
// handed out (or a create) keeps a session, so one with only a poller stops in ~10 s,
// its playlist stays readable and it no longer answers that it started.
TEST_F(HlsServerTest, ASessionWithOnlyAPollerStops) {
  FakeProgram& program = programs_[82];
  program.SetInit(outputs_->front().bytes);
  ASSERT_EQ(Create(82), Base() + "/82/index.m3u8\n");
  program.Push(LargeFragment(1, 1000));
  program.Push(LargeFragment(2, 1000));
  ASSERT_TRUE(WaitFor([&] { return Started(82); }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] {
    (void)Get("/82/index.m3u8");
    (void)Get("/82/index.mpd");
    (void)Get("/isstart?pprgmid=82");
    return program.subscribers() == 0;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_EQ(Get("/82/2.m4s")->status, 404);
  EXPECT_NE(Get("/82/index.m3u8")->body.find("2.m4s"), std::string::npos);
  // A page that asks now must not take it for a session that plays.
  EXPECT_EQ(Get("/isstart?pprgmid=82")->body, "false\n");
}

// A page elsewhere must not hold the server's workers: while 300 requests that could
// wait (the manifest of a session not fed yet, the fragment being made) and 200
// connections that never finish their request run, the player of a playing session gets
// every new fragment at once.
TEST_F(HlsServerTest, WaitingRequestsAndSlowConnectionsLeaveThePlayerServed) {
  FakeProgram& playing = programs_[80];
  programs_[81];
  playing.SetInit(outputs_->front().bytes);
  ASSERT_EQ(Create(80), Base() + "/80/index.m3u8\n");
  ASSERT_EQ(Create(81, "&protocol=dash"), Base() + "/81/index.mpd\n");
  std::atomic<uint32_t> latest{2};
  playing.Push(LargeFragment(1, 1000));
  playing.Push(LargeFragment(2, 1000));
  ASSERT_TRUE(WaitFor([&] { return Started(80); }));

  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectToServer();
    ASSERT_GE(fd, 0);
    const std::string start = "GET /80/index.m3u8 HTTP/1.1\r\n";
    (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<int> sent{0};
  std::atomic<bool> played{false};
  std::vector<std::thread> attackers;
  for (int t = 0; t < 40; ++t) {
    attackers.emplace_back([&] {
      httplib::Client client("127.0.0.1", server_->port());
      client.set_read_timeout(std::chrono::seconds(30));
      // At least 300 in all, and on until the player is done.
      for (int n = sent++; n < 300 || !played; n = sent++) {
        const std::string path = n % 2 ? "/81/index.mpd" : "/80/" + std::to_string(latest.load() + 1) + ".m4s";
        (void)client.Get(path);
      }
    });
  }
  // The player reads each new fragment as its playlist names it.
  for (int round = 0; round < 6; ++round) {
    const uint32_t sequence = latest.load() + 1;
    playing.Push(LargeFragment(sequence, 1000));
    latest = sequence;
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < due) {
      httplib::Client player("127.0.0.1", server_->port());
      player.set_connection_timeout(std::chrono::seconds(1));
      player.set_read_timeout(std::chrono::seconds(2));
      auto res = player.Get("/80/" + std::to_string(sequence) + ".m4s");
      served = res && res->status == 200;
    }
    EXPECT_TRUE(served) << "fragment " << sequence << " after " << sent.load() << " requests";
  }
  played = true;
  for (std::thread& attacker : attackers) attacker.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(Get("/isstart?pprgmid=80")->body, "true\n");
}

TEST_F(HlsServerTest, SessionCountIsBounded) {
  for (uint64_t key = 100; key < 116; ++key) {
    programs_[key];
  }
  programs_[200];
  for (uint64_t key = 100; key < 116; ++key) ASSERT_EQ(Create(key), Base() + "/" + std::to_string(key) + "/index.m3u8\n");
  EXPECT_EQ(Create(200), "status 503");
  EXPECT_EQ(Get("/77/index.m3u8")->status, 200);  // still serving the others
}

}  // namespace
}  // namespace halvane
