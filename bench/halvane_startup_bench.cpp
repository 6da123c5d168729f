// Start-up of the streamer program: from its start to "/isstart" answering true, with a
// creation sent as soon as the server answers, over the fake feed (which makes its
// program with ffmpeg before the shell starts, then from the first subscription hands
// out a fragment at once and one every 2 s). Beside it, in the same run, the trivial
// baseline: the same server and session in this process over the same feed schedule,
// created at once. Prints both, the ratio and the difference: what the program adds,
// its fake feed making its program with ffmpeg included. Argument: [runs].
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fake_feed.h"
#include "server/hls_server.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Program start to "/isstart" true, or a negative value on failure.
double ProgramRun(const std::filesystem::path& program, int run) {
  testsupport::TempDir dir("halvane-startup");
  uint16_t port = testsupport::FreeLoopbackPort();
  std::ofstream(dir.path() / "deployment.json")
      << "{\"allowed_origins\": [\"http://127.0.0.2:8123\"], \"channel_servers\": [\"127.0.0.1\"], \"player_port\": "
      << port << "}";
  const std::string session = "halvane-startup-" + std::to_string(::getpid()) + "-" + std::to_string(run);
  auto begin = Clock::now();
  auto child = testsupport::ChildProcess::Start(
      {program.string(), "loglevel=0"},
      {"WEX_SESSION=" + session, "XDG_STATE_HOME=" + (dir.path() / "state").string(), "HALVANE_FAKE_SECONDS=8"},
      dir.path() / "output.log", dir.path());
  if (!child) return -1;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1s);
  bool created = testsupport::WaitUntil(
      [&] {
        auto answer = client.Get("/create?prgmid=1&pprgmid=1&rprgmid=1&ip=127.0.0.1", {{"Origin", "http://127.0.0.2:8123"}});
        return answer && answer->status == 200;
      },
      60s, 5ms);
  bool started = created && testsupport::WaitUntil(
                                [&] {
                                  auto answer = client.Get("/isstart?pprgmid=1");
                                  return answer && answer->body == "true\n";
                                },
                                60s, 5ms);
  double elapsed = Seconds(Clock::now() - begin);
  child->Kill(SIGTERM);
  child->Wait(30s);
  return started ? elapsed : -1;
}

// The same server and session in this process, over the same schedule.
double BaselineRun(const std::vector<halvane::MuxOutput>& outputs) {
  halvane::fixture::FakeProgram program;
  halvane::HlsServerOptions options;
  options.port = 0;
  options.allowed_servers = {"127.0.0.1"};
  auto begin = Clock::now();
  halvane::CHLSServer server(options, program.AsSubscribe());
  if (!server.Start()) return -1;
  server.CreateData("prgmid=1&pprgmid=1&rprgmid=1&ip=127.0.0.1");
  program.SetInit(outputs[0].bytes);
  std::thread feed([&] {
    auto due = Clock::now();
    for (size_t i = 1; i < 3 && i < outputs.size(); ++i) {
      program.Push(outputs[i].bytes);
      due += 2s;
      std::this_thread::sleep_until(due);
    }
  });
  httplib::Client client("127.0.0.1", server.port());
  bool started = testsupport::WaitUntil(
      [&] {
        auto answer = client.Get("/isstart?pprgmid=1");
        return answer && answer->body == "true\n";
      },
      60s, 5ms);
  double elapsed = Seconds(Clock::now() - begin);
  feed.join();
  server.Release();
  return started ? elapsed : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto program = testsupport::ExecutableDir().parent_path() / "halvane" / "halvane_fake_feed";
  if (!std::filesystem::exists(program)) {
    std::fprintf(stderr, "%s is not built (it is built with the tests)\n", program.c_str());
    return 1;
  }
  testsupport::TempDir dir("halvane-startup-fixture");
  auto units = halvane::fixture::EncodeUnits(dir.path(), "startup", {.width = 320, .height = 180, .seconds = 8});
  auto outputs = halvane::fixture::MuxUnits(units, 320, 180);
  if (outputs.size() < 3) {
    std::fprintf(stderr, "the fixture could not be made (ffmpeg)\n");
    return 1;
  }
  double program_total = 0, baseline_total = 0;
  for (int run = 0; run < runs; ++run) {
    double baseline = BaselineRun(outputs);
    double measured = ProgramRun(program, run);
    if (baseline < 0 || measured < 0) {
      std::fprintf(stderr, "run %d failed\n", run);
      return 1;
    }
    baseline_total += baseline;
    program_total += measured;
  }
  double program_mean = program_total / runs, baseline_mean = baseline_total / runs;
  std::printf("start to /isstart true, mean of %d runs: program %.3f s   in-process baseline %.3f s   ratio %.2f   "
              "difference %.3f s (goal: the floor plus at most 1 s)\n",
              runs, program_mean, baseline_mean, program_mean / baseline_mean, program_mean - baseline_mean);
  return 0;
}
