/*
 * Drives the monitor server over real HTTP by running curl as a child process, then checks the
 * settings, path and page helpers by direct calls. The fixture starts a server on a free loopback
 * port while its channel source is still empty; tests add channels afterwards, so a request has to
 * look at the source as it is at that moment. Tests keep a shared pointer to the channel they
 * added and read its ChannelMonitor directly, which shows what a request switched on, switched off
 * or left alone.
 */
#include "monitor/monitor_server.h"

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel/channel_monitor.h"
#include "monitor/monitor_pages.h"
#include "monitor/monitor_request.h"
#include "openssl_cli.h"
#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A channel as the monitor server sees it: a real ChannelMonitor behind the interface.
class FakeChannel : public MonitoringInterface {
 public:
  json GetStatus() override { return monitor.Status(); }
  json GetRecentEvents() override { return monitor.RecentEvents(); }
  void SetMonitoring(bool on) override { monitor.SetEnabled(on); }
  ChannelMonitor monitor;
};

// Holds the channels in an ordered map, so ids are listed in text order. The lock lets a test add
// a channel while the running server looks others up.
class FakeSource : public MonitorSource {
 public:
  std::vector<std::string> GetChannelIds() override {
    std::lock_guard guard(lock_);
    std::vector<std::string> ids;
    for (const auto& [id, channel] : channels_) ids.push_back(id);
    return ids;
  }
  std::shared_ptr<MonitoringInterface> Find(std::string_view id) override {
    std::lock_guard guard(lock_);
    auto found = channels_.find(std::string(id));
    return found == channels_.end() ? nullptr : found->second;
  }
  std::shared_ptr<FakeChannel> Add(const std::string& id) {
    std::lock_guard guard(lock_);
    // Adding an id again replaces its channel; whoever still holds the earlier pointer keeps that
    // old object, which lookups no longer return.
    return channels_[id] = std::make_shared<FakeChannel>();
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<FakeChannel>> channels_;
};

struct Answer {
  // Stays -1 when curl could not be started or did not end within the wait, which no real exit
  // code equals.
  int curl_exit = -1;
  int status = 0;
  std::string content_type;
  std::string body;
};

// Asks with the curl command line; `host` replaces the Host header when given.
Answer Curl(const std::filesystem::path& dir, const std::string& url, const std::string& host = "") {
  // The body goes to its own file, so standard output carries just the status code and the content
  // type, one per line. The limit of 20 seconds is shorter than the 60 second wait below, so a
  // stuck request ends with curl's own exit code.
  std::vector<std::string> argv = {"curl", "-s", "-o", (dir / "body").string(), "-w",
                                   "%{http_code}\n%{content_type}", "--max-time", "20"};
  if (!host.empty()) {
    argv.push_back("-H");
    argv.push_back("Host: " + host);
  }
  argv.push_back(url);
  // Leftovers of the previous request must go first, or a request that fails without writing a
  // body would appear to return the earlier one.
  std::filesystem::remove(dir / "body");
  std::filesystem::remove(dir / "curl.out");
  auto child = testsupport::ChildProcess::Start(argv, {}, dir / "curl.out");
  Answer answer;
  if (!child) return answer;
  auto status = child->Wait(60s);
  answer.curl_exit = status.value_or(-1);
  const std::string out = vesk_test::ReadFile(dir / "curl.out");
  const size_t newline = out.find('\n');
  // For "200\ntext/html" this gives status 200 and content type "text/html". With empty output
  // there is no newline, atoi yields 0 and the content type stays empty.
  answer.status = std::atoi(out.substr(0, newline).c_str());
  if (newline != std::string::npos) answer.content_type = out.substr(newline + 1);
  answer.body = vesk_test::ReadFile(dir / "body");
  return answer;
}

class MonitorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(server_.Start(port_));
  }
  Answer Get(const std::string& path, const std::string& host = "") {
    return Curl(dir_.path(), "http://127.0.0.1:" + std::to_string(port_) + path, host);
  }

  testsupport::TempDir dir_{"monitor"};
  FakeSource source_;
  // Must be declared after source_, because it is constructed from it; members are destroyed in
  // reverse order, so the server goes before the channels it looks up.
  MonitorServer server_{source_};
  uint16_t port_ = 0;
};

TEST_F(MonitorServerTest, ChannelListIsNullWithoutChannels) {
  Answer a = Get("/monitor/channels");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  // Without channels the body is the bare JSON null, not an object holding an empty list.
  EXPECT_EQ(a.body, "null");

  source_.Add("u2_main_p1");
  source_.Add("u10_main_p1");
  a = Get("/monitor/channels");
  // Ids compare as text: at the second character '1' sorts before '2', so u10 comes ahead of u2.
  // The exact string also fixes the indentation by 4.
  EXPECT_EQ(a.body, "{\n    \"channels\": [\n        \"u10_main_p1\",\n        \"u2_main_p1\"\n    ]\n}");
}

TEST_F(MonitorServerTest, ChannelSnapshotAsJsonAndAsPage) {
  auto channel = source_.Add("u1_main_p1");
  channel->monitor.SetAllocatedSize(5242880);
  channel->monitor.SetEnabled(true);
  channel->monitor.AddMemoryEvent(7, 1000, true);
  channel->monitor.SetEnabled(false);  // the single snapshot must not switch it on

  Answer a = Get("/monitor/u1_main_p1/snapshot?json");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  // The last argument of dump escapes non-ASCII characters, so the comparison covers the encoding
  // as well as the layout.
  EXPECT_EQ(a.body, channel->monitor.Status().dump(4, ' ', true));
  EXPECT_EQ(json::parse(a.body)["memory"]["allocated_size"], 5242880);
  EXPECT_NE(a.body.find("\n    \"memory\": {"), std::string::npos) << "indented by 4";

  a = Get("/monitor/u1_main_p1/snapshot");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/html");
  // A search with rfind from position 0 can match only at the very start, so a result of 0 means
  // the body begins with this text.
  EXPECT_EQ(a.body.rfind("<HTML><HEAD><meta http-equiv=\"refresh\" content=\"5\"></HEAD><BODY><h1>VESK Snapshot</h1>", 0),
            0u)
      << a.body;
  EXPECT_NE(a.body.find("u1_main_p1: 5242880"), std::string::npos);
  // Checked after both forms of the single snapshot. The page of all channels behaves differently
  // and does switch monitoring on.
  EXPECT_FALSE(channel->monitor.enabled());

  a = Get("/monitor/nosuch/snapshot?json");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.content_type, "text/plain");
  EXPECT_EQ(a.body, "Invalid channel id");
}

TEST_F(MonitorServerTest, SwitchesAndRecord) {
  auto a_channel = source_.Add("a");
  auto b_channel = source_.Add("b");

  Answer answer = Get("/monitor/snapshot");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "text/html");
  EXPECT_TRUE(a_channel->monitor.enabled() && b_channel->monitor.enabled()) << "the page of all switches them on";
  EXPECT_NE(answer.body.find("<p>a: 0"), std::string::npos);
  EXPECT_NE(answer.body.find("<p>b: 0"), std::string::npos);

  answer = Get("/monitor/a/off");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
  EXPECT_FALSE(a_channel->monitor.enabled());
  EXPECT_TRUE(b_channel->monitor.enabled());
  // A channel that was explicitly switched off is switched on again by the next load of the page
  // of all channels.
  Get("/monitor/snapshot");
  EXPECT_TRUE(a_channel->monitor.enabled());

  Get("/monitor/a/off");
  answer = Get("/monitor/a/on");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(a_channel->monitor.enabled());

  // Off again first, so that the enabled state seen after the record request can come only from
  // that request.
  Get("/monitor/a/off");
  answer = Get("/monitor/a/record?json");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, "[]");
  EXPECT_TRUE(a_channel->monitor.enabled()) << "the record switches it on";
  // These are added after the record request enabled the monitor, and they come back in the order
  // they were added.
  a_channel->monitor.AddDownloadEvent(3, true);
  a_channel->monitor.AddNotFound(4);
  answer = Get("/monitor/a/record?json");
  const json events = json::parse(answer.body);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "download");
  EXPECT_EQ(events[1]["msg"], "Not Found : 4");
  answer = Get("/monitor/a/record");
  EXPECT_EQ(answer.content_type, "text/html");
  EXPECT_EQ(answer.body.rfind("<HTML><HEAD><meta http-equiv=\"refresh\" content=\"5\"></HEAD><BODY><h1>VESK Record</h1>", 0),
            0u);
  // The message is shown as a JSON string, quotes included, and then escaped for HTML, which turns
  // each quote into &quot;.
  EXPECT_NE(answer.body.find("<td>&quot;Not Found : 4&quot;</td>"), std::string::npos) << answer.body;

  // The last path has an empty id. It still counts as a channel path and fails at the lookup,
  // hence the same body as for the unknown id zz.
  for (const char* path : {"/monitor/zz/on", "/monitor/zz/off", "/monitor/zz/record", "/monitor//on"}) {
    answer = Get(path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body, "Invalid channel id") << path;
  }
  EXPECT_EQ(Get("/monitor/A/on").status, 404) << "not a route: upper case";
  EXPECT_EQ(Get("/other").status, 404);
}

TEST_F(MonitorServerTest, ForeignHostIsRefused) {
  source_.Add("a");
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"evil.example:" + port, 403},
      {"evil.example", 403},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.1:1" + port, 403},
      {"127.0.0.1.evil.example:" + port, 403},
      {"localhost.:" + port, 403},
  };
  for (const Case& c : cases) {
    const Answer a = Get("/monitor/channels", c.host);
    EXPECT_EQ(a.status, c.status) << c.host;
    if (c.status == 403) {
      // The refusal must not carry the channel list along in its body.
      EXPECT_EQ(a.body.find("channels"), std::string::npos) << c.host;
    }
  }
  // A refused switch changes nothing.
  auto channel = source_.Find("a");
  Get("/monitor/a/on", "attacker.example:" + port);
  // Find returns the interface, which has no way to read the switch, so the test casts back to the
  // fake to reach its monitor.
  EXPECT_FALSE(std::static_pointer_cast<FakeChannel>(channel)->monitor.enabled());
}

TEST_F(MonitorServerTest, ListensOnTheLoopbackAddressOnly) {
  source_.Add("a");
  // The Host header is one the server accepts, so the host check cannot be what fails here. Exit
  // code 7 is curl's "failed to connect", meaning that nothing listens on that address.
  const Answer other = Curl(dir_.path(), "http://127.0.0.2:" + std::to_string(port_) + "/monitor/channels",
                            "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(other.curl_exit, 7) << "connection refused on another loopback address";
}

TEST_F(MonitorServerTest, PeerValuesAreEscapedInThePages) {
  auto channel = source_.Add("u1_main_p1");
  channel->monitor.SetEnabled(true);
  const std::string evil = "<script>alert(1)</script>";
  // Markup is put into the id of the status, candidate and unchoked tables and into the
  // candidate's address, so several separate places of the snapshot have to escape it.
  channel->monitor.SetPeerStatus(json::array({{{"id", evil}, {"state", 2}}}), {{evil, {"1.2.3.4\"><b>", 7000}}},
                                 {{evil, 1005}});
  // The record page is built from events rather than from peer status, so it needs the id in an
  // event of its own.
  channel->monitor.AddPieceEvent(evil, 1, 2, false);
  for (const char* path : {"/monitor/u1_main_p1/snapshot", "/monitor/snapshot", "/monitor/u1_main_p1/record"}) {
    const Answer a = Get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body.find("<script>"), std::string::npos) << path;
    EXPECT_EQ(a.body.find("<b>"), std::string::npos) << path;
    // Finding the escaped form proves that the value was rendered; without this check, a page that
    // dropped it would pass too.
    EXPECT_NE(a.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << path;
  }
}

// Start reports failure by its return value, both for a port held by another server and for a
// second call on a running one. Stop has to be harmless after a failed Start, when repeated, and
// without any Start.
TEST(MonitorServerStartTest, PortInUseIsNotServed) {
  FakeSource source;
  MonitorServer first(source);
  const uint16_t port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(first.Start(port));
  MonitorServer second(source);
  EXPECT_FALSE(second.Start(port));
  second.Stop();
  EXPECT_FALSE(first.Start(port)) << "once";
  first.Stop();
  first.Stop();
  EXPECT_FALSE(first.listening());
  MonitorServer never(source);
  never.Stop();  // not started: nothing to do
}

TEST(MonitorServerStartTest, StopRightAfterStartEnds) {
  FakeSource source;
  // No request comes between Start and Stop. Repeating this gives a hang that depends on timing
  // more chances to show, and each round takes a new port and a new server.
  for (int i = 0; i < 20; ++i) {
    MonitorServer server(source);
    ASSERT_TRUE(server.Start(testsupport::FreeLoopbackPort()));
    server.Stop();
  }
}

TEST(MonitorServerStartTest, PortFromUserSettings) {
  testsupport::TempDir dir("monitor");
  struct Case {
    const char* name;
    const char* content;  // null: no file
    uint16_t port;
  };
  // The valid port, 19192, differs from the fallback 9192, so a pass shows that the file was
  // really read. The number cases guard against silent conversion to 16 bits: 70000 would wrap to
  // 4464, -5 to 65531, and 19192.5 would be cut to 19192.
  const std::vector<Case> cases = {
      {"no file", nullptr, 9192},
      {"not JSON", "{monitoring_port: 1", 9192},
      {"not an object", "[19192]", 9192},
      {"no key", R"({"user": "a"})", 9192},
      {"a number", R"({"user": "a", "monitoring_port": 19192})", 19192},
      {"a text", R"({"monitoring_port": "19192"})", 9192},
      {"zero", R"({"monitoring_port": 0})", 9192},
      {"negative", R"({"monitoring_port": -5})", 9192},
      {"too large", R"({"monitoring_port": 70000})", 9192},
      {"a fraction", R"({"monitoring_port": 19192.5})", 9192},
  };
  for (const Case& c : cases) {
    const auto path = dir.path() / "user.json";
    // All cases share one path, so the previous file must be removed for a null content to mean
    // that no file exists.
    std::filesystem::remove(path);
    if (c.content) vesk_test::WriteFile(path, c.content);
    EXPECT_EQ(ReadMonitoringPort(path), c.port) << c.name;
  }
}

TEST(MonitorRequestTest, ChannelIdOfAPath) {
  EXPECT_EQ(MonitorChannelId("/monitor/u1_main_p1/snapshot"), "u1_main_p1");
  // An empty id is a result of its own, distinct from nullopt, which means that the path does not
  // address a channel at all.
  EXPECT_EQ(MonitorChannelId("/monitor//on"), "");
  EXPECT_EQ(MonitorChannelId("/monitor/channels"), std::nullopt);
  EXPECT_EQ(MonitorChannelId("/other/a/on"), std::nullopt);
  EXPECT_EQ(MonitorChannelId(""), std::nullopt);
}

// Formats in UTC and is handed to RecordPage as its clock formatter, so the expected page does not
// depend on the time zone of the machine. For example, 3604 seconds become 01:00:04.
std::string Utc(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  // The text takes 8 characters and a terminator, which fits the buffer; strftime returns the
  // length without the terminator.
  return std::string(text, std::strftime(text, sizeof(text), "%H:%M:%S", &tm));
}

TEST(MonitorPagesTest, SnapshotFragmentGolden) {
  // The four segments cover the colour choice: 10 came from the server (green), 11 has both flags
  // and the timeout wins (red), 9 and 12 have neither (sky blue). Peer p2 has just an id, so its
  // other cells must come out empty.
  const json status = {
      {"memory",
       {{"allocated_size", 1024},
        {"segments",
         {{"9", {{"size", 100}}},
          {"10", {{"size", 200}, {"from_server", true}}},
          {"11", {{"timeout", true}, {"from_server", true}, {"size", 0}}},
          {"12", json::object()}}}}},
      {"peer",
       {{"status", json::array({{{"id", "p1"}, {"state", 3}, {"bandwidth", 10}, {"downloaded", 1}, {"uploaded", 2},
                                 {"connect_fail", 0}, {"receive_fail", 0}, {"send_fail", 1}},
                                {{"id", "p2"}}})},
        {"candidate", {{"p3", {"127.0.0.1", 7000}}}},
        {"unchoked", {{"p4", 1005}}}}}};
  // Rows follow the text order of the JSON keys, 10, 11, 12, 9, and the total is 200 + 0 + 100 =
  // 300, with the missing size of 12 adding nothing. The id p1 is a JSON value and is shown with
  // quotes, while p3 and p4 are object keys and are shown without.
  const std::string expected =
      "<p> channel id: allocated size<p>ch: 1024"
      "<p>memory (green : server / skyblue : peer / red : timeouted) </p>"
      "<table style=\"border-collapse: collapse; table-layout: auto;\"  border=\"1\"><tbody>"
      "<tr style=\"background-color: #eeeeee;\"><td> segment_index </td><td> size </td><tr>"
      "<tr><td style=\"background-color:#00ff00;\">10</td><td>200</td></tr>"
      "<tr><td style=\"background-color:#ff0000;\">11</td><td>0</td></tr>"
      "<tr><td style=\"background-color:#79ecff;\">12</td>"
      "<tr><td style=\"background-color:#79ecff;\">9</td><td>100</td></tr>"
      "<tr style=\"background-color: #eeeeee;\"><td>total</td><td>300</td></tr></tbody></table>"
      "<p>peer status:</p>"
      "<table style=\"border-collapse: collapse; table-layout: auto;\"  border=\"1\"><tbody>"
      "<tr style=\"background-color: #eeeeee;\"><td> id</td><td> state</td><td> bandwidth</td><td> downloaded</td>"
      "<td> uploaded</td><td> connect_fail</td><td> receive_fail</td><td> send_fail</td></tr>"
      "<tr><td>&quot;p1&quot;</td><td>3</td><td>10</td><td>1</td><td>2</td><td>0</td><td>0</td><td>1</td></tr>"
      "<tr><td>&quot;p2&quot;</td><td></td><td></td><td></td><td></td><td></td><td></td><td></td></tr>"
      "</tbody></table>"
      "<p>peer candidate:</p>"
      "<table style=\"border-collapse: collapse; table-layout: auto;\" border=\"1\"><tbody>"
      "<tr style=\"background-color: #eeeeee;\"><td> id</td><td> ip</td><td> port</td></tr>"
      "<tr><td>p3</td><td>&quot;127.0.0.1&quot;</td><td>7000</td></tr></tbody></table>"
      "<p>peer unchoked:</p>"
      "<table style=\"border-collapse: collapse; table-layout: auto;\" border=\"1\"><tbody>"
      "<tr style=\"background-color: #eeeeee;\"><td> id </td><td> unchoke_code </td></tr>"
      "<tr><td>p4</td><td>1005</td></tr></tbody></table>";
  EXPECT_EQ(SnapshotFragment("ch", status), expected);

  // Empty peer documents leave their tables out; a status without members still renders.
  const std::string bare = SnapshotFragment("ch", json::object());
  EXPECT_EQ(bare.find("peer status"), std::string::npos);
  EXPECT_NE(bare.find("<td>total</td><td>0</td>"), std::string::npos);
}

TEST(MonitorPagesTest, RecordPageGolden) {
  // The input order differs from the page order on purpose to the test: events are grouped by type
  // into tables and keep their order inside each. The type "other" has no table and leaves no
  // trace, and a warning without members still yields a row of empty cells.
  const json events = json::array({
      {{"type", "memory"}, {"timestamp", 3600}, {"index", 1}, {"size", 10}, {"loaded", true}},
      {{"type", "download"}, {"timestamp", 3601}, {"index", 1}, {"from_server", true}},
      {{"type", "download"}, {"timestamp", 3602}, {"index", 2}, {"from_server", false}},
      {{"type", "piece"}, {"timestamp", 3603}, {"index", 2}, {"peer", "p"}, {"piece_index", 0}, {"send", true}},
      {{"type", "warning"}, {"timestamp", 3604}, {"msg", "Not Found : 5"}},
      {{"type", "other"}},
      {{"type", "warning"}},
  });
  const std::string table = "<table style=\"border-collapse: collapse; width: 50%;\" border=\"1\"><tbody>"
                            "<tr style=\"background-color: #eeeeee;\">";
  // Warnings come first although they were recorded last. In the download table the index cell
  // carries the origin: green when from_server is true, red when it is false.
  const std::string expected =
      "<HTML><HEAD><meta http-equiv=\"refresh\" content=\"5\"></HEAD><BODY><h1>VESK Record</h1>"
      "<p>warning:</p>" + table + "<td> timestamp</td><td> msg</td><tr>"
      "<tr><td>01:00:04</td><td>&quot;Not Found : 5&quot;</td></tr><tr><td></td><td></td></tr></tbody></table>"
      "<p>memory:</p>" + table + "<td> timestamp</td><td> loaded</td><td> size</td><td> index</td><tr>"
      "<tr><td>01:00:00</td><td>true</td><td>10</td><td>1</td></tr></tbody></table>"
      "<p>download:</p>" + table + "<td> timestamp</td><td> index</td><tr>"
      "<tr><td>01:00:01</td><td style=\"background-color:#00ff00;\">1</td></tr>"
      "<tr><td>01:00:02</td><td style=\"background-color:#ff0000;\">2</td></tr></tbody></table>"
      "<p>piece:</p>" + table + "<td> timestamp</td><td> index</td><td> peer</td><td> piece_index</td><td> send</td><tr>"
      "<tr><td>01:00:03</td><td>2</td><td>&quot;p&quot;</td><td>0</td><td>true</td></tr></tbody></table>"
      "</BODY></HTML>";
  EXPECT_EQ(RecordPage(events, Utc), expected);
}

}  // namespace
}  // namespace vesk
