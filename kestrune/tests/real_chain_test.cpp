// The whole chain with real programs: a page asks the manager of the build's install
// folder for a session; the manager launches the streamer of that folder with the agent
// parameter string and hands it the page's query; the streamer plays the channel the
// query names from the QVL imitation (real H.264 + AAC) through the real engine; and the
// page's player (hls.js for the HLS route, dash.js for the DASH one, in headless
// Chromium) plays the playlist for 20 s with no fatal error. SIGTERM of the manager then
// closes the streamer. Pages outside the allow-list and local programs that hold
// connections open start nothing in either program and do not stop a player.
#ifdef KESTRUNE_CHAIN_SUPPORT
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "chain_run.h"
#include "launcher_env.h"
#include "qvl_imitation.h"
#include "testing/hostile_page.h"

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

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// The running processes of `program` in this test's session (runs beside it start the
// same program).
std::vector<pid_t> SessionProcessesOf(const std::filesystem::path& program) {
  const char* session = std::getenv("WEX_SESSION");
  const std::string variable = std::string("WEX_SESSION=") + (session != nullptr ? session : "");
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::vector<std::string> args = CommandLine(pid);
    if (args.empty() || args[0] != program.string() || ProcessGone(pid)) continue;
    const std::string environment = ReadAll(entry.path() / "environ");
    if (('\0' + environment).find('\0' + variable + '\0') != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

// ffmpeg reading a live address as a player does, copying it to nothing; its progress
// reports say how much media it has taken.
class FfmpegReader {
 public:
  FfmpegReader(const std::filesystem::path& dir, const std::string& url)
      : progress_(dir / "ffmpeg.progress"), log_(dir / "ffmpeg.log") {
    process_ = testsupport::ChildProcess::Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                                 "-progress", progress_.string(), "-stats_period", "0.5", "-i", url,
                                                 "-c", "copy", "-f", "null", "-"},
                                                {}, log_, dir);
  }
  ~FfmpegReader() {
    if (running()) {
      process_->Kill(SIGTERM);
      process_->Wait(std::chrono::seconds(30));
    }
  }
  bool running() { return process_ && process_->running(); }
  // The media time of its last report ("out_time_us=N/A" before it took any).
  std::chrono::milliseconds Played() const {
    const std::string text = ReadAll(progress_);
    const size_t at = text.rfind("out_time_us=");
    if (at == std::string::npos) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::max(0LL, std::atoll(text.c_str() + at + 12) / 1000));
  }
  std::string Log() const { return ReadAll(log_); }

 private:
  std::filesystem::path progress_;
  std::filesystem::path log_;
  std::optional<testsupport::ChildProcess> process_;
};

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
  // What the streamer's own server answers a local player.
  std::string StreamerGet(const std::string& path) {
    httplib::Client client("127.0.0.1", player_port_);
    client.set_read_timeout(60s);
    auto answer = client.Get(path);
    return answer ? std::to_string(answer->status) + " " + answer->body : "(no answer)";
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

// A page outside the allow-list, and local programs that hold connections open, against
// the running manager and streamer while ffmpeg plays a session: creates from no page or
// a foreign one are refused by both and start no streamer, session or engine channel; the
// player plays on through 300 of them and 200 connections that never finish their
// request; a create the streamer refused answers "FAIL!!!"; and a session whose playlist
// alone is read ends in about 10 s.
TEST_F(RealChainTest, ForeignPagesStartNothingAndAPlayerPlaysOnThroughThem) {
  const std::string ip = "&ip=" + imitation_.address();
  const std::string create = "/v4/hls/create?protocol=hls&prgmid=1001&pprgmid=1001&rprgmid=1001" + ip;
  ASSERT_EQ(PageGet(create), "OK!!!") << Output();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Output().find("create: created") != std::string::npos; }, 60s))
      << Output();
  streamer_ = LaunchedStreamer();
  ASSERT_GT(streamer_, 0) << scratch_.Logs("kestrune_");
  const std::filesystem::path streamer_program = kestrune_chain::InstalledProgram("halvane");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return StreamerGet("/isstart?pprgmid=1001") == "200 true\n"; }, 120s, 200ms))
      << Output() << scratch_.Logs("pelohls_");
  FfmpegReader player(scratch_.path(), "http://127.0.0.1:" + std::to_string(player_port_) + "/1001/index.m3u8");
  // The page asks again until the player plays: only a create or a fragment keeps a session.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        if (!player.running() || player.Played() > 0ms) return true;
        PageGet(create);
        return false;
      },
      120s, 1s));
  ASSERT_GT(player.Played(), 0ms) << player.Log() << Output();
  const size_t viewers = Count(imitation_.Output(), "viewer start ");
  const size_t launches = Count(scratch_.Logs("kestrune_"), "hProcess=");

  struct Target {
    const char* name;
    uint16_t port;
    std::string path;
  };
  const std::string foreign = "prgmid=1003&pprgmid=1003&rprgmid=1003" + ip;
  const Target targets[] = {
      {"the manager's HLS create", port_, "/v4/hls/create?protocol=hls&" + foreign},
      {"the manager's DASH create", port_, "/v4/dash/create?protocol=dash&" + foreign},
      {"the manager's first HLS create", port_, "/hls/create?protocol=hls&" + foreign},
      {"the streamer's create", player_port_, "/create?protocol=hls&" + foreign},
  };
  const std::vector<std::vector<std::string>> pages = testsupport::ForeignPageHeaders(Page());
  for (const Target& target : targets) {
    for (const std::vector<std::string>& headers : pages) {
      EXPECT_EQ(testsupport::LoopbackGetStatus(target.port, target.path, headers, 60s), 403)
          << target.name << " from " << (headers.empty() ? "no page" : headers.front());
    }
  }

  // 300 more while connections that never finish their request are held at both servers;
  // the player is watched all along.
  {
    testsupport::SlowConnections slow_streamer(player_port_, 100);
    testsupport::SlowConnections slow_manager(port_, 100);
    std::atomic<int> next{0}, answered{0}, refused{0}, created{0};
    std::atomic<bool> played{false};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 20; ++t) {
      attackers.emplace_back([&] {
        for (int n = next++; n < 300 || !played; n = next++) {
          const Target& target = targets[n % std::size(targets)];
          const int status = testsupport::LoopbackGetStatus(
              target.port, target.path, pages[static_cast<size_t>(n) / std::size(targets) % pages.size()], 30s);
          ++answered;
          if (status == 403) ++refused;
          if (status >= 200 && status < 300) ++created;
        }
      });
    }
    const auto begin = std::chrono::steady_clock::now();
    const std::chrono::milliseconds first = player.Played();
    std::chrono::milliseconds last = first;
    auto last_advance = begin;
    std::chrono::steady_clock::duration longest_stall{};
    testsupport::WaitUntil(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          const std::chrono::milliseconds played_now = player.Played();
          if (played_now > last) {
            last = played_now;
            last_advance = now;
          }
          longest_stall = std::max(longest_stall, now - last_advance);
          return !player.running() || (answered >= 300 && last - first >= 20s);
        },
        300s, 100ms);
    played = true;
    for (std::thread& attacker : attackers) attacker.join();
    const std::string tally = std::to_string(answered.load()) + " creates, " + std::to_string(refused.load()) +
                              " refused, " + std::to_string(slow_streamer.opened() + slow_manager.opened()) +
                              " slow connections";
    EXPECT_TRUE(player.running()) << tally << "\n" << player.Log();
    EXPECT_GE(last - first, 20s) << tally << "\n" << player.Log();
    EXPECT_LT(longest_stall, 15s) << tally;
    EXPECT_GE(answered.load(), 300) << tally;
    EXPECT_EQ(created.load(), 0) << tally;
    EXPECT_GE(slow_streamer.opened(), 100u);
    EXPECT_GE(slow_manager.opened(), 100u);
  }
  // Nothing was started for them: no engine channel, no streamer, no session.
  EXPECT_EQ(Count(imitation_.Output(), "viewer start "), viewers) << imitation_.Output();
  EXPECT_EQ(Count(scratch_.Logs("kestrune_"), "hProcess="), launches) << scratch_.Logs("kestrune_");
  EXPECT_EQ(SessionProcessesOf(streamer_program), std::vector<pid_t>{streamer_});
  EXPECT_EQ(Count(Output(), "create: created"), 1u) << Output();
  EXPECT_EQ(StreamerGet("/isstart?pprgmid=1003"), "200 false\n");
  EXPECT_NE(scratch_.Logs("pelohls_").find("[request create] refused: no allowed page"), std::string::npos);

  // An allowed page's create the streamer refused (no root program id) is no session.
  EXPECT_EQ(PageGet("/v4/hls/create?protocol=hls&prgmid=1004&pprgmid=1004" + ip), "FAIL!!!") << Output();
  EXPECT_EQ(Count(imitation_.Output(), "viewer start "), viewers) << imitation_.Output();

  // A session whose playlist alone is read, by a page or a player that stalled, ends.
  const std::string polled = "/v4/hls/create?protocol=hls&prgmid=1002&pprgmid=1002&rprgmid=1002" + ip;
  ASSERT_EQ(PageGet(polled), "OK!!!") << Output();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return StreamerGet("/isstart?pprgmid=1002") == "200 true\n"; }, 120s, 200ms))
      << Output() << scratch_.Logs("pelohls_");
  const auto started = std::chrono::steady_clock::now();
  // (The engine keeps the channel of an ended session for its caching period.)
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        (void)StreamerGet("/1002/index.m3u8");
        return StreamerGet("/isstart?pprgmid=1002") == "200 false\n";
      },
      120s, 300ms))
      << scratch_.Logs("pelohls_");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The player's session played on.
  EXPECT_EQ(StreamerGet("/isstart?pprgmid=1001"), "200 true\n");
  EXPECT_TRUE(player.running()) << player.Log();
}

INSTANTIATE_TEST_SUITE_P(Players, RealChainTest,
                         testing::Values(ChainPlayer{"hlsjs", "/v4/hls/create", "hls", "index.m3u8"},
                                         ChainPlayer{"dashjs", "/v4/dash/create", "dash", "index.mpd"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
#endif
