// The agent program end to end with a real player: ffmpeg reads an agent's playlist for
// 30 s through the whole system (imitations, a live stream that ffmpeg makes, the
// agent with its engine). The recording must decode without errors or gaps, every
// segment the agent serves must be the origin's file, and every playlist it serves must
// withhold the two newest entries of the origin's.
#include <gtest/gtest.h>

#include <cstdio>

#include "swarm_run_process.h"

namespace {

using namespace std::chrono_literals;
using vesklive_test::ListedSegments;
using vesklive_test::ReadText;
using vesklive_test::SegmentNumber;

std::string RunTool(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  auto child = testsupport::ChildProcess::Start(argv, {}, log);
  if (!child) return "could not start " + argv[0];
  auto status = child->Wait(120s);
  if (status != 0) return "exit " + std::to_string(status.value_or(-1)) + ": " + ReadText(log);
  return {};
}

TEST(AgentEndToEnd, FfmpegPlaysThirtySecondsThroughTheAgent) {
  vesklive_test::SwarmRun swarm({"--agents", "1", "--player", "ffmpeg", "--record", "--player-seconds", "30",
                                 "--duration", "120"});
  ASSERT_TRUE(swarm.started()) << "swarm_run is not built";
  auto port = swarm.WaitForAgentPort(1, 120s);
  ASSERT_TRUE(port) << swarm.console();

  // A second reader beside the player: every playlist and segment the agent serves is
  // checked against the origin's files while the stream runs.
  httplib::Client agent("127.0.0.1", *port);
  agent.set_read_timeout(10s);
  std::set<std::string> checked;
  int playlists = 0;
  // ffmpeg reads faster than real time where segments are waiting, so the player may be
  // done, and swarm_run stopping the agent, before this reader's time is up.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool player_done = false;
  while (!player_done && std::chrono::steady_clock::now() < deadline) {
    auto answer = agent.Get("/fennlive/u1/main/p1/index.m3u8");
    if (answer && answer->status == 200) {
      // Read after the agent answered: the origin's playlist can only have moved on.
      auto origin_entries = ListedSegments(ReadText(swarm.media_dir() / "index.m3u8"));
      auto served = ListedSegments(answer->body);
      if (!served.empty() && !origin_entries.empty()) {
        ++playlists;
        auto newest_served = SegmentNumber(served.back());
        auto newest_origin = SegmentNumber(origin_entries.back());
        ASSERT_TRUE(newest_served && newest_origin) << answer->body;
        EXPECT_LE(*newest_served + 2, *newest_origin) << answer->body;
      }
      for (const auto& name : served) {
        if (!checked.insert(name).second) continue;
        // A player asks again when a connection fails; so does this reader, and says why.
        auto segment = agent.Get("/fennlive/u1/main/p1/" + name);
        for (int again = 0; again < 2 && !segment; ++again) {
          std::printf("%s: %s, asked again\n", name.c_str(), httplib::to_string(segment.error()).c_str());
          segment = agent.Get("/fennlive/u1/main/p1/" + name);
        }
        if ((!segment || segment->status != 200) && swarm.stopping()) {
          player_done = true;
          break;
        }
        ASSERT_TRUE(segment) << name << ": " << httplib::to_string(segment.error());
        ASSERT_EQ(segment->status, 200) << name;
        EXPECT_EQ(segment->get_header_value("Content-Type"), "video/MP2T");
        EXPECT_TRUE(segment->body == ReadText(swarm.media_dir() / name)) << name << " differs from the origin's";
      }
    }
    std::this_thread::sleep_for(1s);
  }
  EXPECT_GE(playlists, 10);
  EXPECT_GE(checked.size(), 12u);

  auto report = swarm.WaitForReport(180s);
  ASSERT_TRUE(report.is_object()) << swarm.console();
  const auto& a1 = report["agents"][0];
  EXPECT_EQ(a1["player_exit"], 0) << ReadText(swarm.agent_dir(1) / "player.log");
  EXPECT_EQ(a1["exit_status"], 0) << "the agent did not shut down in order";

  // The recording decodes without a single error and has no hole in its timeline.
  auto recording = swarm.agent_dir(1) / "player.ts";
  auto scratch = swarm.work().parent_path();
  ASSERT_EQ(RunTool({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", recording.string(), "-f", "null", "-"},
                scratch / "decode.log"),
            "");
  EXPECT_EQ(ReadText(scratch / "decode.log"), "");
  ASSERT_EQ(RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of",
                 "csv=p=0", recording.string()},
                scratch / "packets.log"),
            "");
  std::istringstream times(ReadText(scratch / "packets.log"));
  std::vector<double> pts;
  for (std::string line; std::getline(times, line);) {
    if (!line.empty() && line != "N/A") pts.push_back(std::stod(line));
  }
  ASSERT_GE(pts.size(), 25u * 25u);  // 25 fps, most of the 30 s
  std::sort(pts.begin(), pts.end());
  EXPECT_GE(pts.back() - pts.front(), 28.0);
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_LT(pts[i] - pts[i - 1], 0.2) << "gap at " << pts[i - 1];
  ASSERT_EQ(RunTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", recording.string()},
                scratch / "codecs.log"),
            "");
  std::string codecs = ReadText(scratch / "codecs.log");
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
}

}  // namespace
