// The whole chain with real programs: a page asks the manager of the build's install
// folder for a session; the manager launches the streamer of that folder with the agent
// parameter string and hands it the page's query; the streamer plays the channel the
// query names from the QVL imitation (real H.264 + AAC) through the real engine; and the
// page's player (hls.js for the HLS route, dash.js for the DASH one, in headless
// Chromium) plays the playlist for 20 s with no fatal error. SIGTERM of the manager then
// closes the streamer.
#ifdef KESTRUNE_CHAIN_SUPPORT
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <regex>

#include "chain_run.h"
#include "launcher_env.h"
#include "qvl_imitation.h"

namespace {

using namespace std::chrono_literals;

struct ChainPlayer {
  const char* name;   // the browser player's
  const char* route;  // the manager's create route
  const char* protocol;
  const char* file;   // what the player reads
};

void PrintTo(const ChainPlayer& player, std::ostream* out) { *out << player.name; }

// The command line of a running process, its arguments split.
std::vector<std::string> CommandLine(pid_t pid) {
  const std::string text = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    args.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return args;
}

class RealChainTest : public testing::TestWithParam<ChainPlayer> {
 protected:
  void SetUp() override {
    if (auto missing = kestrune_chain::BrowserPlayerMissing()) FAIL() << *missing;
    ASSERT_TRUE(imitation_.WaitReady()) << imitation_.Output();
    page_port_ = testsupport::FreeLoopbackPort();
    player_port_ = testsupport::FreeLoopbackPort();
    port_ = testsupport::FreeLoopbackPort();
    std::filesystem::create_directories(work_);
    kestrune_chain::WriteDeployment(work_, Page(), imitation_.address(), player_port_);
    manager_ = testsupport::ChildProcess::Start(
        {kestrune_chain::InstalledProgram("kestrune").string(), "loglevel=3&a_port=" + std::to_string(port_)},
        {"WEX_UPNP=off"}, output_, work_);
    ASSERT_TRUE(manager_);
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return static_cast<bool>(client.Get("/hls/check")); }, 60s)) << Output();
  }
  void TearDown() override {
    if (manager_) {
      manager_->Kill(SIGTERM);
      manager_->Wait(30s);
    }
    if (streamer_ > 0 && !ProcessGone(streamer_)) ::kill(streamer_, SIGKILL);
  }

  std::string Page() const { return "http://127.0.0.2:" + std::to_string(page_port_); }
  std::string PageGet(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60s);
    auto answer = client.Get(path, {{"Origin", Page()}});
    return answer && answer->status == 200 ? answer->body : "(no answer)";
  }
  std::string Output() const { return ReadAll(output_); }
  // The streamer the manager launched, from the manager's log line of its launch.
  pid_t LaunchedStreamer() const {
    std::smatch found;
    const std::string log = scratch_.Logs("kestrune_");
    static const std::regex launched(R"(hProcess=0x[0-9A-F]{8}\((\d+)\))");
    return std::regex_search(log, found, launched) ? std::stoi(found[1]) : 0;
  }

  halvane_test::QvlImitationProcess imitation_;
  LauncherScratch scratch_;
  std::filesystem::path work_ = scratch_.path() / "work";
  std::filesystem::path output_ = scratch_.path() / "output.log";
  uint16_t page_port_ = 0;
  uint16_t player_port_ = 0;
  uint16_t port_ = 0;
  std::optional<testsupport::ChildProcess> manager_;
  pid_t streamer_ = 0;
};

TEST_P(RealChainTest, ThePageCreatesItsSessionThroughTheManagerAndPlaysIt) {
  const ChainPlayer& player = GetParam();
  const std::string create = std::string(player.route) + "?protocol=" + player.protocol +
                             "&prgmid=1001&pprgmid=1001&rprgmid=1001&ip=" + imitation_.address();
  EXPECT_EQ(PageGet(create), "OK!!!") << Output();
  streamer_ = LaunchedStreamer();
  ASSERT_GT(streamer_, 0) << scratch_.Logs("kestrune_");
  const std::vector<std::string> args = CommandLine(streamer_);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], kestrune_chain::InstalledProgram("halvane").string());
  EXPECT_TRUE(std::regex_match(args[1], std::regex("loglevel=3&s_port=7488&r_port=\\d+&auth_player=0&check_lib=0&qt=0&a_port=" +
                                                   std::to_string(port_))))
      << args[1];
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Output().find("create: created") != std::string::npos; }, 60s))
      << Output();

  const std::string url = "http://127.0.0.1:" + std::to_string(player_port_) + "/1001/" + player.file;
  kestrune_chain::PlayerRun run(scratch_.path(), url, player.name, 20, page_port_);
  ASSERT_TRUE(run.started());
  // The page keeps asking for its session until its player plays: on a loaded machine the
  // browser can take longer to start than a session idles before it stops. (Only a create
  // or a fragment keeps a session.)
  testsupport::WaitUntil(
      [&] {
        if (!run.running() || run.Has("playing")) return true;
        PageGet(create);
        return false;
      },
      240s, 1s);
  const std::optional<int> exit_code = run.Wait(240s);
  const std::string summary = run.Summary();
  EXPECT_EQ(exit_code, 0) << summary << Output() << scratch_.Logs("pelohls_");
  EXPECT_TRUE(run.Find("error").is_null()) << summary;
  EXPECT_TRUE(run.Find("stall").is_null()) << summary;
  const nlohmann::json playing = run.Find("playing");
  ASSERT_TRUE(playing.is_object()) << summary;
  const nlohmann::json done = run.Find("done");
  ASSERT_TRUE(done.is_object()) << summary;
  EXPECT_EQ(done["ok"], true) << summary;
  EXPECT_EQ(done["video_width"], 320) << summary;
  EXPECT_GE(done.value("wall_s", 0.0), 20.0) << summary;
  EXPECT_GE(done.value("advanced_s", 0.0), 15.0) << summary;  // real time, less a stall or two

  // The manager's end closes the streamer it launched, and the engine lets go of the channel.
  manager_->Kill(SIGTERM);
  EXPECT_EQ(manager_->Wait(60s), 0) << Output();
  manager_.reset();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ProcessGone(streamer_); }, 60s)) << Output();
  EXPECT_NE(Output().find("close(-2)"), std::string::npos) << Output();
  EXPECT_TRUE(imitation_.WaitForLine("viewer stop 1", 60s)) << imitation_.Output();
}

// A query the streamer refuses (no root program id, a channel server not allowed) is no
// session: the page hears "FAIL!!!", and a good query after it is served.
TEST_F(RealChainTest, ACreateTheStreamerRefusedAnswersTheFailure) {
  const std::string ip = "&ip=" + imitation_.address();
  EXPECT_EQ(PageGet("/v4/hls/create?protocol=hls&prgmid=1001&pprgmid=1001" + ip), "FAIL!!!") << Output();
  EXPECT_EQ(PageGet("/v4/dash/create?protocol=dash&prgmid=1001&pprgmid=1001&rprgmid=1001&ip=203.0.113.9"), "FAIL!!!");
  EXPECT_NE(Output().find("create: refused: channel server not allowed"), std::string::npos) << Output();
  EXPECT_EQ(PageGet("/v4/hls/create?protocol=hls&prgmid=1001&pprgmid=1001&rprgmid=1001" + ip), "OK!!!") << Output();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Output().find("create: created") != std::string::npos; }, 60s))
      << Output();
  streamer_ = LaunchedStreamer();
}

INSTANTIATE_TEST_SUITE_P(Players, RealChainTest,
                         testing::Values(ChainPlayer{"hlsjs", "/v4/hls/create", "hls", "index.m3u8"},
                                         ChainPlayer{"dashjs", "/v4/dash/create", "dash", "index.mpd"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
#endif
