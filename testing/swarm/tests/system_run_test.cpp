// The whole system as scripts/run starts it, in short: the VESK swarm, the QVL swarm
// whose server imitation is the manager's QVL server, the manager with the streamer and
// VeskLive, and the page in Chromium that asks the manager for both kinds of session and
// plays them, while the VESK swarm's agent is killed and started again and a QVL agent
// is stopped and continued. Every player plays without a stall, no player receives a byte the
// origin or the server did not send, the manager's VeskLive takes part in the swarm, and
// when the run ends nothing it started is left; its attack on its own manager and
// streamer is refused and starts nothing. And the keeper of a process group: a run
// killed with SIGKILL takes the programs its programs started with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/process.h"
#include "testing/swarm/agent_folder.h"

namespace testsupport::swarm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Running, not a zombie waiting to be reaped.
bool Alive(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The processes whose command line names `text`.
std::vector<pid_t> ProcessesNaming(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (ReadText(entry.path() / "cmdline").find(text) != std::string::npos && Alive(pid)) found.push_back(pid);
  }
  return found;
}

TEST(SystemRun, BothKindsOfSessionPlayUnderChurnWithEveryByteRightAndTheRunLeavesNothing) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is missing (scripts/setup installs it)";
  const auto browser = ExecutableDir().parent_path() / "browser";
  ASSERT_TRUE(std::filesystem::exists(browser / "npm-ci.stamp")) << "the browser packages are not installed; see "
                                                                 << (browser / "npm-ci.log");
  // The manager's VESK answer names 127.0.0.1:9092, so suites of other builds wait.
  LoopbackPortLock port(9092);
  ASSERT_TRUE(port.held());
  TempDir dir("system-run");
  const auto work = dir.path() / "work";
  const auto report_file = dir.path() / "report.json";
  const auto console = dir.path() / "console.log";
  auto run = ChildProcess::Start({(ExecutableDir() / "swarm_run").string(), "--system", "--agents", "1", "--qvl-agents",
                                  "2", "--qvl-hold", "10", "--churn", "kill:1:10:2", "--qvl-churn", "stop:1:20:8",
                                  "--duration", "600", "--until-played", "20", "--interval", "5", "--work", work.string(),
                                  "--report", report_file.string()},
                                 {}, console);
  ASSERT_TRUE(run);
  // While it runs, the page serves the run's chart so far and a picture of itself taken
  // when it is asked for.
  std::string page;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string text = ReadText(console);
        const std::string marker = "swarm: the page ";
        const size_t at = text.find(marker + "http://");
        if (at == std::string::npos) return !run->running();
        const size_t begin = at + marker.size();
        page = text.substr(begin, text.find('/', begin + 7) - begin);
        return true;
      },
      300s, 200ms));
  ASSERT_FALSE(page.empty()) << ReadText(console);
  httplib::Client page_client(page);
  page_client.set_read_timeout(60s);
  bool chart_served = false, picture_served = false;
  WaitUntil(
      [&] {
        if (!chart_served) {
          const auto chart = page_client.Get("/chart.svg");
          chart_served = chart && chart->status == 200 && chart->body.find("<polyline") != std::string::npos;
        }
        if (!picture_served) {
          const auto picture = page_client.Get("/page.png");
          picture_served = picture && picture->status == 200 &&
                           picture->body.substr(0, 8) == std::string("\x89PNG\r\n\x1a\n", 8);
        }
        return (chart_served && picture_served) || !run->running();
      },
      300s, 500ms);
  EXPECT_TRUE(chart_served) << "the page served no chart while the run went";
  EXPECT_TRUE(picture_served) << "the page served no picture while the run went";
  const auto status = run->Wait(900s);
  if (!status) run->Kill(SIGTERM);
  ASSERT_EQ(status, 0) << ReadText(console);

  const json report = json::parse(ReadText(report_file), nullptr, false);
  ASSERT_TRUE(report.is_object()) << ReadText(console);
  const json& system = report["system"];
  ASSERT_EQ(system["players"].size(), 3u) << system.dump(2);
  for (const json& player : system["players"]) {
    SCOPED_TRACE(player.dump());
    EXPECT_EQ(player["ok"], true);
    EXPECT_EQ(player["stalls"], 0);
    EXPECT_EQ(player["errors"], 0);
    EXPECT_GE(player["current_time"].get<double>(), 20.0);
  }
  // The manager answered a VESK playlist at VeskLive's address and the streamer's
  // addresses for the QVL program.
  EXPECT_EQ(system["players"][0]["url"], "http://127.0.0.1:9092/fennlive/u1/main/p1/p1.m3u8");
  EXPECT_NE(system["players"][1]["url"].get<std::string>().find("/1001/index.m3u8"), std::string::npos);
  EXPECT_NE(system["players"][2]["url"].get<std::string>().find("/1001/index.mpd"), std::string::npos);
  EXPECT_GT(system["qvl_server_sent_bytes"].get<uint64_t>(), 0u);
  // The manager's VeskLive reported what it took, from the origin or from its peers.
  const json& agent = system["manager_agent"];
  EXPECT_GT(agent["peer_bytes"].get<uint64_t>() + agent["origin_bytes"].get<uint64_t>(), 0u) << system.dump(2);
  // The killed VESK agent ran again, and the manager's VeskLive went on without it; every
  // segment the swarm's player received was the origin's, byte for byte.
  ASSERT_EQ(report["agents"].size(), 1u);
  EXPECT_EQ(report["agents"][0]["runs"], 2) << report["agents"].dump(2);
  for (const json& vesk_agent : report["agents"]) {
    SCOPED_TRACE(vesk_agent.dump());
    EXPECT_GT(vesk_agent["segments_same"].get<uint64_t>(), 0u);
    EXPECT_EQ(vesk_agent["segments_wrong"], 0u);
    EXPECT_EQ(vesk_agent["stalls"], 0);
  }
  // Halvane was the QVL server's viewer once; the QVL agent that was not stopped read
  // every unit the server sent under its sequence, unchanged, with no gap, and the one
  // that was stopped read no wrong payload (it misses what came while it slept).
  EXPECT_EQ(system["streamer"]["viewer_starts"], 1u) << system.dump(2);
  // What the server sent Halvane stands in for the byte counts its engine does not give.
  EXPECT_GT(system["streamer"]["server_bytes"].get<uint64_t>(), 0u) << system.dump(2);
  ASSERT_EQ(system["qvl_agents"].size(), 2u) << system.dump(2);
  const json& stopped = system["qvl_agents"][0];
  EXPECT_NE(stopped["payload_ok"], false) << stopped.dump();
  EXPECT_EQ(stopped["earlier_payload_wrong"], false) << stopped.dump();
  const json& survivor = system["qvl_agents"][1];
  EXPECT_EQ(survivor["payload_ok"], true) << survivor.dump();
  EXPECT_EQ(survivor["gaps"], 0) << survivor.dump();
  EXPECT_EQ(survivor["duplicates"], 0) << survivor.dump();
  // Both programs told the collector of their launches, and of the VESK session's.
  const json& collected = system["collector"];
  EXPECT_EQ(collected["malformed"], 0) << collected.dump();
  for (const char* sender : {"VantorManager", "VantorHls", "LiveVesk"}) {
    EXPECT_GE(collected["app_launches"].value(sender, 0), 1) << sender << " " << collected.dump();
  }
  // The run's own attack, while the page played: every create from no page or a foreign
  // one at the manager and Halvane was refused and started nothing, and the players above
  // played through it and the connections it held open.
  const json& hostile = system["hostile"];
  ASSERT_TRUE(hostile.is_object()) << system.dump(2);
  EXPECT_EQ(hostile["creates"], 24) << hostile.dump();
  EXPECT_EQ(hostile["refused"], 24) << hostile.dump();
  EXPECT_EQ(hostile["accepted"], 0) << hostile.dump();
  EXPECT_GE(hostile["slow_connections"].get<int>(), 40) << hostile.dump();
  EXPECT_EQ(hostile["sessions_started"], 0) << hostile.dump();
  EXPECT_NE(ReadText(console).find("sessions started by them: 0"), std::string::npos) << ReadText(console);
  EXPECT_TRUE(system["failures"].empty()) << system.dump(2);
  // Beside the report: the chart of each agent's peer share and origin load and of each
  // player's playback, and the page as it played.
  const std::string chart = ReadText(dir.path() / "report-chart.svg");
  EXPECT_NE(chart.find("<polyline"), std::string::npos) << chart.substr(0, 2000);
  EXPECT_NE(chart.find(">k1 (manager)</text>"), std::string::npos) << chart.substr(0, 2000);
  for (const char* player : {">vesk_hls</text>", ">qvl_hls</text>", ">qvl_dash</text>", ">a1 ffmpeg</text>"}) {
    EXPECT_NE(chart.find(player), std::string::npos) << player << "\n" << chart;
  }
  EXPECT_EQ(ReadText(dir.path() / "report-page.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(ProcessesNaming(work.string()).empty()) << ReadText(console);
}

TEST(SystemRun, TheKeeperEndsTheGroupWhenTheRunIsKilled) {
  TempDir dir("keeper");
  const auto pid_file = dir.path() / "sleeper.pid";
  // The shell stands for the run: it starts the keeper, which starts a program that
  // leaves a process of its own behind.
  const std::string keeper = (ExecutableDir() / "swarm_child").string();
  auto run = ChildProcess::Start(
      {"bash", "-c",
       "\"$0\" --group $$ sh -c 'sleep 600 & echo $! > \"$1\"; wait' sh \"$1\" & wait", keeper, pid_file.string()});
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitUntil([&] { return !ReadText(pid_file).empty(); }, 60s, 20ms));
  const pid_t sleeper = std::stoi(ReadText(pid_file));
  ASSERT_TRUE(Alive(sleeper));
  run->Kill(SIGKILL);
  run->Wait(30s);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(sleeper); }, 60s, 50ms));
}

}  // namespace
}  // namespace testsupport::swarm
