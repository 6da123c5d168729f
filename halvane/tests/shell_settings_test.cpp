// What the shell reads from outside: the manager's settings reply and the deployment
// settings file, from tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/agent_settings_reply.h"
#include "app/streamer_settings.h"

namespace halvane {
namespace {

// Empty braces in a row stand for a field left at its default. On-off values are true only for the
// exact text on, so yes and ON give false. Numbers are read as far as their digits go: 12abc gives
// 12, x gives 0, a negative value gives 0 and an overlong one stops at kMaxSettingSeconds. Keys
// must match exactly, in case and without spaces, and the last of a repeated key wins.
TEST(AgentSettingsReply, Table) {
  using R = AgentSettingsReply;
  struct Case {
    const char* text;
    R expected;
  } cases[] = {
      {"", {}},
      {"p2p_mon=on&mon_period=5&buffering=on&reconn_period=9&caching=on&caching_period=60",
       {true, 5, true, true, 60}},
      {"p2p_mon=yes&buffering=off&caching=ON", {false, {}, false, false, {}}},
      {"mon_period=0", {{}, 0, {}, {}, {}}},
      {"mon_period=12abc&caching_period=x", {{}, 12, {}, {}, 0}},
      {"mon_period=-5", {{}, 0, {}, {}, {}}},
      {"mon_period=99999999999999999999999", {{}, kMaxSettingSeconds, {}, {}, {}}},
      // Reading ends at the first empty token; unknown keys are skipped.
      {"x=1&p2p_mon=on&&mon_period=5", {true, {}, {}, {}, {}}},
      {"p2p_mon&mon_period =5&MON_PERIOD=5", {}},
      {"mon_period=3&mon_period=7", {{}, 7, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    R got = ParseAgentSettingsReply(c.text);
    EXPECT_EQ(got.p2p_mon, c.expected.p2p_mon) << c.text;
    EXPECT_EQ(got.mon_period_s, c.expected.mon_period_s) << c.text;
    EXPECT_EQ(got.buffering, c.expected.buffering) << c.text;
    EXPECT_EQ(got.caching, c.expected.caching) << c.text;
    EXPECT_EQ(got.caching_period_s, c.expected.caching_period_s) << c.text;
  }
}

// The manager reads the same file: a list past the bound both take keeps the first 32
// entries, with one problem, as the manager's reader does.
TEST(StreamerSettings, AListPastTheSharedBoundKeepsItsFirstEntries) {
  // Both lists get 40 entries, all well formed, so the bound is the only reason to drop any. The
  // expected vectors take the first 32 as the text is built.
  std::string origins, servers;
  std::vector<std::string> first_origins, first_servers;
  for (int i = 1; i <= 40; ++i) {
    const std::string origin = "http://127.0.0.2:" + std::to_string(8000 + i);
    const std::string server = "10.0.0." + std::to_string(i);
    // The separator goes before each entry but the first, which leaves no trailing comma to make
    // the JSON invalid.
    origins += (i > 1 ? ", \"" : "\"") + origin + "\"";
    servers += (i > 1 ? ", \"" : "\"") + server + "\"";
    if (i <= 32) first_origins.push_back(origin);
    if (i <= 32) first_servers.push_back(server);
  }
  std::vector<std::string> problems;
  const StreamerSettings got = ParseStreamerSettings(
      "{\"allowed_origins\": [" + origins + "], \"channel_servers\": [" + servers + "]}", &problems);
  EXPECT_EQ(got.allowed_origins, first_origins);
  EXPECT_EQ(got.channel_servers, first_servers);
  // One problem for each list, not one for each of the 16 entries dropped.
  EXPECT_EQ(problems.size(), 2u);
}

// A bad value costs only its own setting: the field keeps its default, a problem is noted and the
// other fields are still read. Text that is not JSON, or whose root is not an object, gives all
// defaults and one problem.
TEST(StreamerSettings, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> origins;
    std::vector<std::string> servers;
    // The default of 9091 is expected for 0, -1 and 70000 alike. 70000 cut to 16 bits would be
    // 4464, so the range has to be checked before the value is narrowed.
    uint16_t port;
    size_t problems;
    // The two switches have defaults so that only the row that turns them on has to name them.
    // They take JSON booleans only; 1 and "on" leave them off with a problem each.
    bool exchange_log = false;
    bool debug_routes = false;
  } cases[] = {
      {"{}", {}, {}, 9091, 0},
      {R"({"exchange_log": true, "debug_routes": true})", {}, {}, 9091, 0, true, true},
      {R"({"exchange_log": 1, "debug_routes": "on"})", {}, {}, 9091, 2},
      {R"({"allowed_origins": ["http://127.0.0.2:8123"], "channel_servers": ["127.0.0.1"], "player_port": 19091})",
       {"http://127.0.0.2:8123"}, {"127.0.0.1"}, 19091, 0},
      {R"({"allowed_origins": "http://a", "player_port": 0})", {}, {}, 9091, 2},
      {R"({"channel_servers": ["10.0.0.1", 7, ""], "player_port": 70000})", {}, {"10.0.0.1"}, 9091, 3},
      {R"({"player_port": -1})", {}, {}, 9091, 1},
      {"[1, 2]", {}, {}, 9091, 1},
      {"not json", {}, {}, 9091, 1},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that the count belongs to one row.
    std::vector<std::string> problems;
    StreamerSettings got = ParseStreamerSettings(c.text, &problems);
    EXPECT_EQ(got.allowed_origins, c.origins) << c.text;
    EXPECT_EQ(got.channel_servers, c.servers) << c.text;
    EXPECT_EQ(got.player_port, c.port) << c.text;
    EXPECT_EQ(problems.size(), c.problems) << c.text;
    EXPECT_EQ(got.exchange_log, c.exchange_log) << c.text;
    EXPECT_EQ(got.debug_routes, c.debug_routes) << c.text;
  }
}

}  // namespace
}  // namespace halvane
