// The engine as its host sees it: vesk_host links only the public header and libvesk
// and runs against the operator imitations. A live channel read through its subscriber
// returns the origin's bytes; deleting the subscriber removes the channel; the log
// service gets the system and add-context records; the monitor server answers curl on
// loopback and refuses a foreign Host; and the interface's edge cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/hex.h"
#include "vesk_host_run.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::WaitUntil;
using vesk::host_run::CountOf;
using vesk::host_run::Host;
using vesk::host_run::Operators;
using vesk::host_run::OperatorOptions;

constexpr auto kWait = 60s;

std::filesystem::path HostProgram() { return testsupport::ExecutableDir() / "vesk_host"; }

std::string Md5(const std::string& bytes) {
  return vesk::HexDigest("md5", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The curl program: status code and body.
struct CurlAnswer {
  // Stays 0 when curl cannot be started; curl's own 000 for a transfer without an HTTP response
  // also becomes 0.
  int status = 0;
  std::string body;
};
// The -w format makes curl print a newline and the status code after the body, so one pipe carries
// both. Each argument reaches the shell in single quotes, which keeps the ? of a URL literal, so
// an argument must hold no single quote itself.
CurlAnswer Curl(const std::vector<std::string>& args) {
  std::string command = "curl -s --noproxy '*' --max-time 5 -w '\\n%{http_code}'";
  for (const auto& arg : args) command += " '" + arg + "'";
  CurlAnswer answer;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return answer;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) answer.body.append(buffer, n);
  pclose(pipe);
  // The last newline is the one -w added, even when the body has its own. For the body {"a":1} cut
  // is 7, the text behind it gives 200, and resize(7) leaves the body alone. An empty body gives
  // cut 0.
  const size_t cut = answer.body.rfind('\n');
  if (cut == std::string::npos) return answer;
  answer.status = std::atoi(answer.body.c_str() + cut + 1);
  answer.body.resize(cut);
  return answer;
}

// The operators live in the fixture while each test keeps its Host as a local, so the host process
// is stopped before the services it talks to are destroyed.
class VeskLibInterfaceTest : public ::testing::Test {
 protected:
  // Must run before the script and the Host are built: the channel id fixes the mount, /live/ plus
  // the id, and Deployment() and PlaylistScript() read the addresses of the running services.
  void StartOperators(const std::string& channel) {
    OperatorOptions options;
    options.channel_id = channel;
    std::string error;
    ASSERT_TRUE(operators_.Start(options, error)) << error;
  }
  // Gives null for a status other than 200, no answer included, and a discarded value for a 200
  // answer that is not JSON. Discarded is not null, so a malformed answer does not pass for a
  // removed channel.
  json ChannelsOf(const Host& host) {
    const auto answer = Curl({host.MonitorUrl("/monitor/channels")});
    if (answer.status != 200) return json();
    return json::parse(answer.body, nullptr, false);
  }
  Operators operators_;
};

TEST_F(VeskLibInterfaceTest, HostReadsOriginBytesAndTheChannelGoesWithItsSubscriber) {
  StartOperators("live_host1");
  const json script = {
      {"log_location", 0},
      {"log_level", 3},
      {"requests", json::array({{{"type", 1}, {"service", 1}, {"channel", "live_host1"},
                                 {"location", operators_.mount() + "/"}}})},
      {"playlist", operators_.PlaylistScript()},
      {"read", {{"count", 2}, {"timeout_ms", 500}}},
      {"delete_subscriber", true},
  };
  Host host("hosta", operators_.Deployment(), script);
  ASSERT_TRUE(host.Start(HostProgram())) << host.Output();

  ASSERT_TRUE(WaitUntil([&] { return host.Status().value("reads_done", false); }, kWait))
      << host.Status().dump() << "\n" << host.Output();
  // The deletion is noted right after the reads; the channel must be gone about a
  // second later.
  ASSERT_TRUE(WaitUntil([&] { return host.Status().value("subscriber_deleted", false); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return ChannelsOf(host).is_null(); }, 1500ms)) << ChannelsOf(host).dump();

  const json status = host.Status();
  const uint32_t start = status.value("start_index", 0u);
  ASSERT_EQ(status["reads"].size(), 2u) << status.dump();
  for (const auto& read : status["reads"]) {
    ASSERT_FALSE(read.value("missed", false)) << read.dump();
    // The index picks the origin's file: 7 leads to /live/live_host1/seg7.ts. Size and digest must
    // match a direct fetch, so the host got that very segment, and whole.
    const uint32_t index = read["index"].get<uint32_t>();
    const auto origin = vesk::host_run::Get(operators_.origin().base_url() + operators_.segment_path(index),
                                            operators_.ca());
    ASSERT_EQ(origin.status, 200);
    EXPECT_EQ(read["size"].get<size_t>(), origin.body.size()) << index;
    EXPECT_EQ(read["md5"].get<std::string>(), Md5(origin.body)) << index;
  }
  // The first read must be the segment at the start index itself; the loop above would accept any
  // index.
  EXPECT_EQ(status["reads"][0]["index"].get<uint32_t>(), start);

  // The log service got the system record and one add-context record per announced
  // segment, read back from MessagePack.
  ASSERT_TRUE(WaitUntil([&] { return !operators_.LogDocuments("system").empty(); }, 10s));
  const json system = operators_.LogDocuments("system").front();
  for (const char* key : {"appdata", "cpu", "disk_available", "disk_capacity", "memory", "os"})
    EXPECT_TRUE(system.contains(key)) << key << " " << system.dump();
  // Host::Start() points APPDATA at the folder "appdata" inside the host's own working folder, so
  // the reported path has to contain that word.
  EXPECT_NE(system.value("appdata", "").find("appdata"), std::string::npos) << system.dump();
  EXPECT_GT(system.value("epoch_time", int64_t{0}), 0);
  // Waiting for the record of the start index also ensures that the loop after it has at least one
  // document to check.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& document : operators_.LogDocuments("addcontext"))
          if (document.value("channel", "") == "live_host1" && document.value("index", 0u) == start) return true;
        return false;
      },
      10s));
  for (const auto& document : operators_.LogDocuments("addcontext")) EXPECT_GT(document.value("addcontext_time", 0ll), 0);

  // Level 3: the log file is "<user>_YYYYMMDD.log" under "log" in the working folder.
  const auto names = host.LogFileNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("hosta_", 0), 0u) << names[0];
  // Stop() returns an optional, so a host that does not exit in time fails here like one with a
  // nonzero status. The log text is read after the exit, when the process can add nothing more.
  EXPECT_EQ(host.Stop(), 0) << host.Output();
  const std::string log = host.EngineLog();
  EXPECT_NE(log.find("[Release] Channel Manager"), std::string::npos);
  EXPECT_NE(log.find("[Release] Logger"), std::string::npos);
}

TEST_F(VeskLibInterfaceTest, MonitorServerAnswersCurlOnLoopbackOnly) {
  StartOperators("live_mon1");
  const json script = {
      {"log_level", 1},
      {"requests", json::array({{{"type", 1}, {"service", 1}, {"channel", "live_mon1"},
                                 {"location", operators_.mount() + "/"}}})},
      {"playlist", operators_.PlaylistScript()},
  };
  Host host("hostm", operators_.Deployment(), script);
  ASSERT_TRUE(host.Start(HostProgram())) << host.Output();
  // Start() returns once the host reports itself constructed, which does not promise that its
  // channel request is done, so the list is polled.
  ASSERT_TRUE(WaitUntil([&] { return ChannelsOf(host) == json{{"channels", {"live_mon1"}}}; }, 10s))
      << ChannelsOf(host).dump();

  const auto snapshot = Curl({host.MonitorUrl("/monitor/snapshot")});
  EXPECT_EQ(snapshot.status, 200);
  EXPECT_NE(snapshot.body.find("VESK Snapshot"), std::string::npos);
  EXPECT_NE(snapshot.body.find("live_mon1"), std::string::npos);

  const auto channel_html = Curl({host.MonitorUrl("/monitor/live_mon1/snapshot")});
  EXPECT_EQ(channel_html.status, 200);
  EXPECT_NE(channel_html.body.find("<HTML>"), std::string::npos);
  const auto channel_json = Curl({host.MonitorUrl("/monitor/live_mon1/snapshot?json")});
  ASSERT_EQ(channel_json.status, 200);
  const json document = json::parse(channel_json.body, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << channel_json.body;
  EXPECT_TRUE(document.contains("memory")) << channel_json.body;

  for (const char* route : {"/monitor/live_mon1/off", "/monitor/live_mon1/on"}) {
    const auto answer = Curl({host.MonitorUrl(route)});
    EXPECT_EQ(answer.status, 200) << route;
    EXPECT_EQ(answer.body, "") << route;
  }
  const auto record = Curl({host.MonitorUrl("/monitor/live_mon1/record?json")});
  EXPECT_EQ(record.status, 200);
  EXPECT_FALSE(json::parse(record.body, nullptr, false).is_discarded()) << record.body;
  const auto record_html = Curl({host.MonitorUrl("/monitor/live_mon1/record")});
  EXPECT_NE(record_html.body.find("VESK Record"), std::string::npos);

  const auto unknown = Curl({host.MonitorUrl("/monitor/nochannel/snapshot")});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Invalid channel id");

  // A page that rebinds its own name to 127.0.0.1 sends its own Host: refused.
  const auto foreign = Curl({"-H", "Host: rebind.example:" + std::to_string(host.monitoring_port()),
                             host.MonitorUrl("/monitor/channels")});
  // At least 400 also rules out 0, so the server must answer with an HTTP refusal and not merely
  // stay silent.
  EXPECT_GE(foreign.status, 400);
  EXPECT_EQ(foreign.body.find("live_mon1"), std::string::npos);
  // Counterpart to the refusal: the header is replaced in the same way and with the same port, and
  // only the name differs.
  const auto localhost = Curl({"-H", "Host: localhost:" + std::to_string(host.monitoring_port()),
                               host.MonitorUrl("/monitor/channels")});
  EXPECT_EQ(localhost.status, 200);
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

TEST_F(VeskLibInterfaceTest, EdgeCasesOfTheInterface) {
  StartOperators("chan_a");
  const std::string origin = operators_.origin_authority() + operators_.mount() + "/seg3.ts";
  const json context = {{"channel", "chan_a"}, {"index", 3}, {"name", "seg3.ts"}, {"origin", origin},
                        {"duration_us", 2000000}};
  json foreign = context;
  foreign["channel"] = "none_x";
  foreign["index"] = 7;
  // The script has no playlist; it hands over its contexts itself: one for a channel that no
  // request names, then the same valid one twice, so the last is a duplicate.
  const json script = {
      {"log_level", 3},
      // Live first, then VOD for the same id (the live channel answers both), then an
      // unknown kind for a new id (nothing is made).
      {"requests", json::array({{{"type", 1}, {"service", 1}, {"channel", "chan_a"}, {"location", "/L1/"}},
                                {{"type", 0}, {"service", 1}, {"channel", "chan_a"}, {"location", "/L2/"}},
                                {{"type", 5}, {"service", 1}, {"channel", "chan_b"}, {"location", ""}}})},
      {"start_index", 5},
      {"start_index_again", 9},
      {"contexts", json::array({foreign, context, context})},
  };
  // An empty "user": the log is named "library".
  Host host("hoste", operators_.Deployment(), script, {{"user", ""}});
  ASSERT_TRUE(host.Start(HostProgram())) << host.Output();
  ASSERT_TRUE(WaitUntil([&] { return host.Status().contains("requests"); }, kWait));
  EXPECT_EQ(host.Status()["requests"], json::array({true, true, false}));
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(ChannelsOf(host), (json{{"channels", {"chan_a"}}}));

  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t count = 0;
        for (const auto& document : operators_.LogDocuments("addcontext"))
          if (document.value("channel", "") == "chan_a") ++count;
        return count >= 2;
      },
      10s));
  // The wait above ends at two or more records; counting again after the exit lets a surplus third
  // one show up.
  EXPECT_EQ(host.Stop(), 0) << host.Output();

  size_t records_a = 0;
  for (const auto& document : operators_.LogDocuments("addcontext")) {
    EXPECT_NE(document.value("channel", ""), "none_x");
    if (document.value("channel", "") == "chan_a") {
      ++records_a;
      EXPECT_EQ(document.value("index", 0u), 3u);
    }
  }
  EXPECT_EQ(records_a, 2u);

  const auto names = host.LogFileNames();
  ASSERT_EQ(names.size(), 1u);
  // Host fills in "user" only when the key is absent, so the empty string reaches user.json and
  // the prefix is not "hoste_".
  EXPECT_EQ(names[0].rfind("library_", 0), 0u) << names[0];
  const std::string log = host.EngineLog();
  // The expected tags hold the first four characters of the channel id: "chan_a" appears as [chan]
  // and "none_x" would appear as [none]. Both valid contexts are logged as AddContext, and just
  // the second adds the "Already added" line.
  EXPECT_EQ(CountOf(log, "[chan][3] AddContext by AGENT - "), 2u);
  EXPECT_EQ(CountOf(log, "[chan][3]                     - Already added by peer.\t"), 1u);
  EXPECT_EQ(CountOf(log, "[none]"), 0u);
  // The first start index holds: 5 is logged once, and the later 9 leaves no such line.
  EXPECT_EQ(CountOf(log, "[Initialize] Channel::InitializeStartIndex - 5"), 1u);
  EXPECT_EQ(CountOf(log, "[Initialize] Channel::InitializeStartIndex - 9"), 0u);
  // One channel was made.
  EXPECT_EQ(CountOf(log, "[ChannelManager] 1"), 1u) << log.substr(0, 2000);
}

}  // namespace
