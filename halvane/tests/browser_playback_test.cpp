// hls.js and dash.js play the streamer's live HLS playlist and DASH manifest in headless
// Chromium (testing/browser/play.mjs) from a page on another loopback origin that the
// deployment settings allow, fed either by the fake feed (a real muxed 320x180 program
// in real time) or by the real engine from the QVL imitation serving real 320x180
// H.264 + AAC, once with a picture that changes its size every 8 s. Playback time must
// advance for 20 s with no fatal error and no stall, at the program's picture width (both
// widths for the changing one). A page of an origin the list does not hold can neither
// read the stream nor reach the debug routes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "qvl_imitation.h"
#include "streamer_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Player {
  const char* name;
  const char* protocol;
  const char* file;
};

// kSizeChange: the engine feed whose program changes its picture to 256x144 and back
// every 8 s.
enum class Feed { kFake, kEngine, kSizeChange };

void PrintTo(const Player& player, std::ostream* out) { *out << player.name; }
const char* FeedName(Feed feed) {
  switch (feed) {
    case Feed::kFake: return "FakeFeed";
    case Feed::kEngine: return "Engine";
    case Feed::kSizeChange: return "SizeChange";
  }
  return "";
}
void PrintTo(Feed feed, std::ostream* out) { *out << FeedName(feed); }

class BrowserPlayback : public ::testing::TestWithParam<std::tuple<Feed, Player>> {};

TEST_P(BrowserPlayback, PlaysFromAnotherOrigin) {
  const auto& [feed, player] = GetParam();
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is missing (scripts/setup installs it)";
  auto browser = testsupport::ExecutableDir().parent_path() / "testing" / "browser";
  ASSERT_TRUE(std::filesystem::exists(browser / "npm-ci.stamp"))
      << "the browser player is not installed; see " << (browser / "npm-ci.log");

  const uint16_t page_port = testsupport::FreeLoopbackPort();
  const std::string page = "http://127.0.0.2:" + std::to_string(page_port);
  std::optional<halvane_test::QvlImitationProcess> imitation;
  std::string server = "127.0.0.1";
  if (feed != Feed::kFake) {
    imitation.emplace(feed == Feed::kSizeChange ? std::vector<std::string>{"second_size=256x144"}
                                                : std::vector<std::string>{});
    ASSERT_TRUE(imitation->WaitReady()) << imitation->Output();
    server = imitation->address();
  }
  halvane_test::StreamerFolder folder(std::string("halvane-browser-") + player.name, {page}, 90, {server});
  auto program = folder.Start(
      feed == Feed::kFake ? halvane_test::FakeFeedProgram() : halvane_test::StreamerProgram(), "loglevel=3");
  ASSERT_TRUE(program);
  auto window = folder.WaitForWindow();
  ASSERT_TRUE(window) << folder.Output();
  halvane_test::KeepAlivePump keep_alive(*window);

  httplib::Client streamer("127.0.0.1", folder.player_port());
  streamer.set_read_timeout(10s);
  const std::string create =
      std::string("/create?protocol=") + player.protocol + "&prgmid=1001&pprgmid=1001&rprgmid=1001&ip=" + server;
  auto created = streamer.Get(create, {{"Origin", page}});
  ASSERT_TRUE(created);
  const std::string url = "http://127.0.0.1:" + std::to_string(folder.player_port()) + "/1001/" + player.file;
  EXPECT_EQ(created->body, url + "\n");
  auto report = folder.path() / "player.json";
  auto run = testsupport::ChildProcess::Start(
      {"node", (browser / "play.mjs").string(), "--url", url, "--player", player.name, "--seconds", "20",
       "--page-port", std::to_string(page_port), "--out", report.string()},
      {}, folder.path() / "player.log");
  ASSERT_TRUE(run);
  // The player starts as the page would after its creation request, while the session
  // fills; its first fragments arrive meanwhile.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto started = streamer.Get("/isstart?pprgmid=1001");
        return started && started->body == "true\n";
      },
      60s, 200ms))
      << folder.Output();

  // The page keeps asking for its session until its player plays: on a loaded machine the
  // browser can take longer to start than a session idles before it stops, and a stopped
  // session's fragments are refused. (Only a create or a fragment keeps a session.)
  testsupport::WaitUntil(
      [&] {
        if (!run->running()) return true;
        if (halvane_test::ReadText(folder.path() / "player.log").find("\"event\":\"playing\"") != std::string::npos) {
          return true;
        }
        streamer.Get(create, {{"Origin", page}});
        return false;
      },
      240s, 1s);
  std::optional<int> exit_code = run->Wait(240s);
  // The player's lines, each cut short: a failure names what happened, not every byte.
  std::string log;
  {
    std::istringstream all(halvane_test::ReadText(folder.path() / "player.log"));
    for (std::string line; std::getline(all, line);) log += line.substr(0, 400) + "\n";
  }
  EXPECT_EQ(exit_code, 0) << log << folder.Output() << folder.ProgramLog();

  std::vector<json> events;
  std::istringstream lines(halvane_test::ReadText(folder.path() / "player.log"));
  for (std::string line; std::getline(lines, line);) {
    auto event = json::parse(line, nullptr, false);
    if (event.is_object()) events.push_back(event);
  }
  auto find = [&](const std::string& name) -> json {
    for (const auto& event : events) {
      if (event.value("event", "") == name) return event;
    }
    return nullptr;
  };
  EXPECT_TRUE(find("error").is_null()) << log;
  EXPECT_TRUE(find("stall").is_null()) << log;
  json preflight = find("preflight");
  ASSERT_TRUE(preflight.is_object()) << log;
  EXPECT_EQ(preflight["ok"], true) << log;
  json playing = find("playing");
  ASSERT_TRUE(playing.is_object()) << log;
  json stranger = find("stranger");
  ASSERT_TRUE(stranger.is_object()) << log;
  EXPECT_EQ(stranger["fetch"]["ok"], false) << log;
  EXPECT_EQ(stranger["stop_image"]["loaded"], false) << log;
  EXPECT_EQ(stranger["page_stop_image"]["loaded"], false) << log;
  json done = find("done");
  ASSERT_TRUE(done.is_object()) << log;
  EXPECT_EQ(done["ok"], true) << log;
  if (feed == Feed::kSizeChange) {
    // Both pictures were shown, each decoded with its own parameters.
    const json widths = done.value("widths", json::array());
    EXPECT_NE(std::find(widths.begin(), widths.end(), 320), widths.end()) << log;
    EXPECT_NE(std::find(widths.begin(), widths.end(), 256), widths.end()) << log;
  } else {
    EXPECT_EQ(done["video_width"], 320) << log;
  }
  EXPECT_GE(done.value("wall_s", 0.0), 20.0) << log;
  EXPECT_GE(done.value("advanced_s", 0.0), 15.0) << log;  // real time, less a stall or two

  program->Kill(SIGTERM);
  EXPECT_EQ(program->Wait(60s), 0);
}

constexpr Player kHlsJs{"hlsjs", "hls", "index.m3u8"};
constexpr Player kDashJs{"dashjs", "dash", "index.mpd"};
std::string TestName(const ::testing::TestParamInfo<std::tuple<Feed, Player>>& info) {
  return std::string(FeedName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Players, BrowserPlayback,
                         ::testing::Combine(::testing::Values(Feed::kFake, Feed::kEngine),
                                            ::testing::Values(kHlsJs, kDashJs)),
                         TestName);
INSTANTIATE_TEST_SUITE_P(SizeChange, BrowserPlayback,
                         ::testing::Combine(::testing::Values(Feed::kSizeChange), ::testing::Values(kHlsJs, kDashJs)),
                         TestName);

}  // namespace
