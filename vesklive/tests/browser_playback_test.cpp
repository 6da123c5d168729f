// hls.js plays an agent's live stream in headless Chromium from a page on another
// loopback origin (testing/browser/play.mjs), which the agent's allow-list names:
// playback time must advance for 20 s with no fatal error and no stall. hls.js's
// non-fatal events (it recovers from them by itself, e.g. a seek over a small gap at the
// start) are recorded, not failed on. A page of an origin the list does not hold can
// neither read the playlist nor stop the agent with an <img> of /stop.
// Beside it the agent's CORS answers are checked exactly: the playlist and segment
// answers name the allowed page's origin (and nothing without an Origin), the preflight
// answers the methods, the granted headers and the private-network opt-in, and a
// foreign origin gets 403.
#include <gtest/gtest.h>

#include "swarm_run_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vesklive_test::ReadText;

TEST(BrowserPlayback, HlsJsInChromiumPlaysFromAnotherOrigin) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is missing (scripts/setup installs it)";
  auto browser = testsupport::ExecutableDir().parent_path() / "testing" / "browser";
  ASSERT_TRUE(std::filesystem::exists(browser / "npm-ci.stamp"))
      << "the browser player is not installed; see " << (browser / "npm-ci.log");

  vesklive_test::SwarmRun swarm({"--agents", "1", "--player", "hlsjs", "--player-seconds", "20", "--duration", "150"});
  ASSERT_TRUE(swarm.started()) << "swarm_run is not built";
  auto port = swarm.WaitForAgentPort(1, 120s);
  ASSERT_TRUE(port) << swarm.console();

  httplib::Client agent("127.0.0.1", *port);
  agent.set_read_timeout(10s);
  const auto settings = json::parse(ReadText(swarm.agent_dir(1) / "user.json"), nullptr, false);
  ASSERT_TRUE(settings.contains("allowed_origins")) << settings.dump();
  const std::string page = settings["allowed_origins"][0].get<std::string>();
  const std::string playlist = "/fennlive/u1/main/p1/index.m3u8";
  std::optional<httplib::Result> answer;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        answer.emplace(agent.Get(playlist, {{"Origin", page}}));
        return *answer && (*answer)->status == 200;
      },
      60s, 500ms));
  EXPECT_EQ((*answer)->get_header_value("Access-Control-Allow-Origin"), page);
  EXPECT_EQ((*answer)->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ((*answer)->get_header_value("Content-Type"), "application/vnd.apple.mpegurl");
  auto plain = agent.Get(playlist);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));
  auto foreign = agent.Get(playlist, {{"Origin", "http://127.0.0.2:1"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
  auto entries = vesklive_test::ListedSegments((*answer)->body);
  ASSERT_FALSE(entries.empty()) << (*answer)->body;
  auto segment = agent.Get("/fennlive/u1/main/p1/" + entries.front(), {{"Origin", page}});
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->status, 200);
  EXPECT_EQ(segment->get_header_value("Access-Control-Allow-Origin"), page);

  struct Preflight {
    httplib::Headers request;
    std::map<std::string, std::string> expected;  // "" : the header must be absent
  };
  const std::vector<Preflight> preflights = {
      {{{"Origin", page}, {"Access-Control-Request-Method", "GET"}},
       {{"Access-Control-Allow-Methods", "GET, OPTIONS"},
        {"Access-Control-Allow-Origin", page},
        {"Access-Control-Allow-Private-Network", ""},
        {"Access-Control-Allow-Headers", ""}}},
      {{{"Origin", page}, {"Access-Control-Request-Private-Network", "true"},
        {"Access-Control-Request-Headers", "x-player-check, range"}},
       {{"Access-Control-Allow-Private-Network", "true"}, {"Access-Control-Allow-Headers", "range"}}},
      {{{"Access-Control-Request-Private-Network", "false"}},
       {{"Access-Control-Allow-Origin", ""}, {"Access-Control-Allow-Private-Network", ""}}},
  };
  for (const auto& preflight : preflights) {
    auto options = agent.Options(playlist, preflight.request);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    EXPECT_TRUE(options->body.empty());
    for (const auto& [name, value] : preflight.expected) {
      if (value.empty()) {
        EXPECT_FALSE(options->has_header(name)) << name;
      } else {
        EXPECT_EQ(options->get_header_value(name), value) << name;
      }
    }
  }

  auto report = swarm.WaitForReport(180s);
  ASSERT_TRUE(report.is_object()) << swarm.console();
  std::vector<json> events;
  std::istringstream lines(ReadText(swarm.agent_dir(1) / "player.log"));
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
  std::string all = ReadText(swarm.agent_dir(1) / "player.log");
  json page_event = find("page");
  ASSERT_TRUE(page_event.is_object()) << all;
  EXPECT_EQ(page_event["origin"].get<std::string>().rfind("http://127.0.0.2:", 0), 0u);
  json preflight = find("preflight");
  ASSERT_TRUE(preflight.is_object()) << all;
  EXPECT_EQ(preflight["ok"], true) << "the browser's preflighted fetch failed: " << all;
  EXPECT_TRUE(find("error").is_null()) << all;
  EXPECT_TRUE(find("stall").is_null()) << all;
  std::string warnings;
  for (const auto& event : events) {
    if (event.value("event", "") == "warning") warnings += event.dump() + "\n";
  }
  if (!warnings.empty()) {
    RecordProperty("hlsjs_warnings", warnings);
    std::printf("hls.js warnings (recorded):\n%s", warnings.c_str());
  }
  json stranger = find("stranger");
  ASSERT_TRUE(stranger.is_object()) << all;
  EXPECT_NE(stranger["origin"], page) << all;
  EXPECT_EQ(stranger["fetch"]["ok"], false) << "a page the agent does not know read its playlist: " << all;
  EXPECT_FALSE(stranger["fetch"].contains("read")) << all;
  EXPECT_EQ(stranger["stop_image"]["loaded"], false) << all;
  EXPECT_EQ(stranger["page_stop_image"]["loaded"], false) << all;
  json done = find("done");
  ASSERT_TRUE(done.is_object()) << all;
  EXPECT_EQ(done["ok"], true) << all;
  EXPECT_GE(done.value("wall_s", 0.0), 20.0) << all;
  EXPECT_GE(done.value("advanced_s", 0.0), 15.0) << all;  // real time, less a stall or two
  EXPECT_EQ(report["agents"][0]["player_exit"], 0);
}

}  // namespace
