// Start-up through the manager: from a page's create request to the manager (which
// launches the streamer, waits for its window and hands it the query) to the first
// frame hls.js plays in headless Chromium, against the same streamer started by hand
// with its playlist requested directly (its own creation route, as soon as it answers),
// from its start to the first frame, in the same run. Both play the channel of the QVL
// imitation through the real engine, and both include the browser's start. Prints both,
// the ratio and the difference: what the manager adds; and beside them the time until
// the session was created (the manager's answer; the streamer's own answer). Argument:
// [runs].
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chain_run.h"
#include "qvl_imitation.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds until the session was created and until its first frame played; negative on failure.
struct Timing {
  double created = -1;
  double first_frame = -1;
};

// A working folder with the shared deployment settings, and folders and a session of
// its own for the programs started in it.
struct RunFolder {
  RunFolder(const std::string& server, int run) : dir("kestrune-startup") {
    page_port = testsupport::FreeLoopbackPort();
    player_port = testsupport::FreeLoopbackPort();
    kestrune_chain::WriteDeployment(dir.path(), Page(), server, player_port);
    environment = {"WEX_UPNP=off", "WEX_SESSION=kestrune-startup-" + std::to_string(::getpid()) + "-" + std::to_string(run)};
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      std::filesystem::create_directories(dir.path() / name);
      std::filesystem::permissions(dir.path() / name, std::filesystem::perms::owner_all);
      environment.push_back(std::string(name) + "=" + (dir.path() / name).string());
    }
  }
  std::string Page() const { return "http://127.0.0.2:" + std::to_string(page_port); }
  std::string Playlist() const { return "http://127.0.0.1:" + std::to_string(player_port) + "/1/index.m3u8"; }

  testsupport::TempDir dir;
  uint16_t page_port = 0;
  uint16_t player_port = 0;
  std::vector<std::string> environment;
};

// From now until the player's first frame, or a negative value on failure. The page
// asks whether the session plays while its player starts, as a page does.
double UntilFirstFrame(const RunFolder& folder, Clock::time_point begin) {
  kestrune_chain::PlayerRun player(folder.dir.path(), folder.Playlist(), "hlsjs", 1, folder.page_port);
  if (!player.started()) return -1;
  httplib::Client streamer("127.0.0.1", folder.player_port);
  streamer.set_read_timeout(10s);
  Clock::time_point last_asked = Clock::now();
  bool playing = testsupport::WaitUntil(
      [&] {
        if (player.Has("playing") || !player.running()) return true;
        if (Clock::now() - last_asked > 1s) {
          streamer.Get("/isstart?pprgmid=1");
          last_asked = Clock::now();
        }
        return false;
      },
      240s, 5ms);
  const double elapsed = Seconds(Clock::now() - begin);
  playing = playing && player.Has("playing");
  if (!playing) std::fprintf(stderr, "%s", player.Summary().c_str());
  player.Stop();
  return playing ? elapsed : -1;
}

const std::string kQuery = "prgmid=1&pprgmid=1&rprgmid=1&ip=";

// The streamer started by hand and asked for the session directly.
Timing DirectRun(const std::string& server, int run) {
  RunFolder folder(server, run);
  const auto begin = Clock::now();
  auto streamer = testsupport::ChildProcess::Start({kestrune_chain::InstalledProgram("halvane").string(), "loglevel=0"},
                                                   folder.environment, folder.dir.path() / "output.log", folder.dir.path());
  if (!streamer) return {};
  httplib::Client client("127.0.0.1", folder.player_port);
  client.set_connection_timeout(1s);
  const bool created = testsupport::WaitUntil(
      [&] {
        auto answer = client.Get("/create?protocol=hls&" + kQuery + server, {{"Origin", folder.Page()}});
        return answer && answer->status == 200;
      },
      60s, 5ms);
  Timing timing;
  if (created) {
    timing.created = Seconds(Clock::now() - begin);
    timing.first_frame = UntilFirstFrame(folder, begin);
  }
  streamer->Kill(SIGTERM);
  streamer->Wait(60s);
  return timing;
}

// The manager, running already, asked by the page.
Timing ManagerRun(const std::string& server, int run) {
  RunFolder folder(server, run);
  const uint16_t port = testsupport::FreeLoopbackPort();
  auto manager = testsupport::ChildProcess::Start(
      {kestrune_chain::InstalledProgram("kestrune").string(), "loglevel=0&a_port=" + std::to_string(port)},
      folder.environment, folder.dir.path() / "output.log", folder.dir.path());
  if (!manager) return {};
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1s);
  client.set_read_timeout(60s);
  if (!testsupport::WaitUntil([&] { return static_cast<bool>(client.Get("/hls/check")); }, 60s)) return {};
  const auto begin = Clock::now();
  auto answer = client.Get("/v4/hls/create?protocol=hls&" + kQuery + server, {{"Origin", folder.Page()}});
  Timing timing;
  if (answer && answer->body == "OK!!!") {
    timing.created = Seconds(Clock::now() - begin);
    timing.first_frame = UntilFirstFrame(folder, begin);
  }
  // The manager's end closes the streamer it launched.
  manager->Kill(SIGTERM);
  manager->Wait(60s);
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (auto missing = kestrune_chain::BrowserPlayerMissing()) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 1;
  }
  halvane_test::QvlImitationProcess imitation;
  if (!imitation.WaitReady()) {
    std::fprintf(stderr, "the QVL imitation did not start:\n%s", imitation.Output().c_str());
    return 1;
  }
  Timing manager_total{0, 0}, direct_total{0, 0};
  for (int run = 0; run < runs; ++run) {
    const Timing direct = DirectRun(imitation.address(), 2 * run);
    const Timing through_manager = ManagerRun(imitation.address(), 2 * run + 1);
    if (direct.first_frame < 0 || through_manager.first_frame < 0) {
      std::fprintf(stderr, "run %d failed\n", run);
      return 1;
    }
    std::printf("run %d: through the manager created %.3f s, first frame %.3f s   started by hand created %.3f s, "
                "first frame %.3f s\n",
                run, through_manager.created, through_manager.first_frame, direct.created, direct.first_frame);
    std::fflush(stdout);
    direct_total.created += direct.created;
    direct_total.first_frame += direct.first_frame;
    manager_total.created += through_manager.created;
    manager_total.first_frame += through_manager.first_frame;
  }
  const double manager_mean = manager_total.first_frame / runs, direct_mean = direct_total.first_frame / runs;
  std::printf("create request to first frame (hls.js), mean of %d runs: through the manager %.3f s   streamer "
              "started by hand %.3f s   ratio %.2f   difference %.3f s (goal: at most 1 s)\n",
              runs, manager_mean, direct_mean, manager_mean / direct_mean, manager_mean - direct_mean);
  std::printf("until the session was created: through the manager %.3f s   started by hand %.3f s   difference %.3f s\n",
              manager_total.created / runs, direct_total.created / runs,
              (manager_total.created - direct_total.created) / runs);
  return 0;
}
