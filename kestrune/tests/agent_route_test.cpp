/*
 * Drives the agent routes over HTTP through the WebApiTest fixture, whose launcher_ records what
 * the routes pass on and answers with what a test has set. A posted report travels from the
 * request body into the launcher's two status texts, and the monitor page is built from those
 * texts, so within a test the order of posts decides what a later page shows. Live requests run
 * the other way: the test queues a launch result and checks both the reply and the agent type that
 * was launched.
 */
#include "routes/agent_route.h"

#include "web_api_fixture.h"

namespace {

TEST_F(WebApiTest, AboutListsTheDownloadedParameters) {
  auto about = Get("/agent/type=about");
  ASSERT_TRUE(about);
  EXPECT_NE(about->body.find("KRN_STM_KEEPALIVE_PERIOD = 7<br>"), std::string::npos) << about->body;
  // A search with rfind from position 0 matches only at the start, so this pins the first line of
  // the page; the last check pins its end, with the switch after an empty line.
  EXPECT_EQ(about->body.rfind("<html>KRN_UPDATE_MODE = 1<br>", 0), 0u) << about->body;
  EXPECT_NE(about->body.find("KRN_QUEUE_TIMEGAP_ENABLE = 0<br><br>p2p_mon = off<br></html>"), std::string::npos);
}

TEST_F(WebApiTest, StatusReportGetsTheSettingsReplyAndIsStored) {
  // The blank line splits the body: what stands before it becomes statusText, what follows becomes
  // statusText2.
  auto res = Post("/agent/status=0", "prgmid=1&idx=-1&parent=S\r\n\r\nprgmid=1&child=C");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "p2p_mon=off&mon_period=7&buffering=off&reconn_period=14400&caching=off&caching_period=60");
  EXPECT_EQ(launcher_.statusText, "prgmid=1&idx=-1&parent=S");
  EXPECT_EQ(launcher_.statusText2, "prgmid=1&child=C");
  // The peer handed to the launcher names both ends of the connection, the client's address and
  // port, then ">" and the server's own port. The client port changes with each connection, so
  // only the fixed parts are compared.
  EXPECT_EQ(launcher_.asked_peer.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(launcher_.asked_peer.substr(launcher_.asked_peer.find(">") + 1), std::to_string(port_));

  // The switch on; the next report's reply begins with it.
  auto on = Get("/agent/p2p_mon=on", {{"Origin", kPageOrigin}});
  ASSERT_TRUE(on);
  EXPECT_EQ(on->body, "p2p_mon=on");
  auto next = Post("/agent/status=0", "");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body.rfind("p2p_mon=on&mon_period=7&", 0), 0u);
  EXPECT_EQ(launcher_.statusText, "");  // a report without a body clears both texts
  EXPECT_EQ(launcher_.statusText2, "");

  // A report from a connection no launched agent opened is not taken.
  launcher_.accept_peers = false;
  auto foreign = Post("/agent/status=0", "prgmid=666");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // The text was already empty after the report without a body, so "prgmid=666" would show here
  // had the refused report been stored.
  EXPECT_EQ(launcher_.statusText, "");
  // Neither is a body past the bound.
  launcher_.accept_peers = true;
  auto large = Post("/agent/status=0", std::string(300 * 1024, 'x'));
  // The server may answer 413 or drop the connection while the client is still sending its 307200
  // bytes; the client then has no response at all, and both count as a refusal.
  EXPECT_TRUE(!large || large->status == 413);
  EXPECT_EQ(launcher_.statusText, "");
}

TEST_F(WebApiTest, StatusPageShowsTheTablesWithEveryTextEscaped) {
  // Lines are separated by ";". One with idx=-1 belongs to the program as a whole, the others to a
  // stream whose column is headed idx + 1, so 0, 1 and 9 become 1, 2 and 10. Markup is planted in
  // a queue value and in a child name to test the escaping.
  const std::string network =
      "prgmid=5&bw_down=100&bw_up=50&dc_v=1&dc_a=2&qt=1.5&idx=-1&parent=S;"
      "idx=0&parent=P1&reqbw=300&realbw=250&queue=3&lastseq=77;"
      "idx=1&parent=P1&reqbw=200&realbw=0&queue=<b>4</b>&lastseq=78;idx=9&parent=P1&reqbw=1&realbw=1";
  const std::string child = "prgmid=5&child=<script>alert(1)</script>&stream=2&curbw=120&totalsent=9";
  // A report and a page in one request: the report is stored, the page answered.
  auto res = Post("/agent/status=0&monitor=0", network + "\r\n\r\n" + child);
  ASSERT_TRUE(res);
  const std::string& page = res->body;
  EXPECT_EQ(page.rfind("<html><head><meta http-equiv='refresh' content='1'></head><body class='body'><br>Last update at ", 0),
            0u);
  const std::string row = "<tr class='alt2' align='center'>";
  const std::string table = "<table border='0' cellpadding='0' cellspacing='1' class='tborder' style='padding:5px;'>";
  // Cells read realbw/reqbw, and P1's total is 250+0 over 300+200, so 250/500. The idx=9 line
  // yields the heading 10 but an empty cell, and its 1/1 is not in the total. S has no stream of
  // its own and totals 0/0.
  const std::string expected =
      "<br><hr><h3>Network Status</h3><br>prgmid=5<br>" + table +
      "<tr align='center'><td class='thead'>Parent</td><td class='thead'>1</td><td class='thead'>2</td>"
      "<td class='thead'>10</td><td class='thead'>Total</td></tr>" +
      row + "<td>P1</td><td>250/300</td><td>0/200</td><td></td><td>250/500</td></tr>" + row +
      "<td>S</td><td></td><td></td><td></td><td>0/0</td></tr>" + row +
      "<td></td><td></td><td></td><td></td><td>250/500</td></tr>" + row +
      "<td>pending queue</td><td>3</td><td>&lt;b&gt;4&lt;/b&gt;</td><td></td><td></td></tr>" + row +
      "<td>latest sequence</td><td>77</td><td>78</td><td></td><td></td></tr></table>"
      "BW: Down=100kbps,Up=50kbps<br>DC: V=1,A=2<br>QT: 1.500000[sec]<br>"
      "<br><br><hr><h3>Child Status</h3><br>prgmid=5<br>" +
      table +
      "<tr align='center'><td class='thead'>child</td><td class='thead'>streams</td>"
      "<td class='thead'>current bw[kbps]</td><td class='thead'>total sent[MB]</td></tr>" +
      row + "<td>&lt;script&gt;alert(1)&lt;/script&gt;</td><td>2</td><td>120</td><td>9</td></tr></table></body></html>";
  const size_t tail = page.find("<br><hr><h3>Network Status</h3>");
  ASSERT_NE(tail, std::string::npos);
  // Comparison starts at the first section because the head before it carries the time of the
  // update, which differs from run to run.
  EXPECT_EQ(page.substr(tail), expected);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(launcher_.statusText, network);

  // An index past the 32-bit range is held at its limit and numbered without overflow.
  auto clamped = Post("/agent/status=0&monitor=0", "idx=-1&parent=S;idx=99999999999&parent=S");
  ASSERT_TRUE(clamped);
  // 99999999999 is held at 2147483647, and the heading adds one, which a 32-bit int could not
  // hold.
  EXPECT_NE(clamped->body.find("<td class='thead'>2147483648</td>"), std::string::npos);

  // A program id no line carries: the head and the child section only.
  ASSERT_TRUE(Post("/agent/status=0", network + "\r\n\r\n" + child));
  // The full report was posted again because the clamped one had replaced it. Asking for program 7
  // empties the network section, while the child section still shows program 5.
  auto other = Get("/agent/monitor=7");
  ASSERT_TRUE(other);
  EXPECT_NE(other->body.find("<h3>Network Status</h3><br><br><hr><h3>Child Status</h3><br>prgmid=5"), std::string::npos);
}

TEST_F(WebApiTest, LiveTypeAnswersWhereTheAgentListens) {
  struct Case {
    const char* query;
    int32_t result;
    int32_t use_rtmp;
    int32_t type;
    const char* reply;
  };
  // A named protocol decides the reply in either letter case, even against the setting: rtmp gets
  // port 9182 with use_rtmp at 0. Without one the launcher is asked for kAgentPickedBySettings and
  // use_rtmp picks the address. A checked launch answers like a running one, and a failed launch
  // gives an empty body.
  const Case cases[] = {
      {"type=live&protocol=HTTP", kLaunchRunning, 0, kAgentOld, "status=normal&ip=127.0.0.1&port=7488"},
      {"type=live&protocol=rtmp", kLaunchChecked, 0, kAgentOldStreamer, "status=normal&ip=127.0.0.1&port=9182&protocol=rtmp"},
      {"type=live", kLaunchRunning, 1, kAgentPickedBySettings, "status=normal&ip=127.0.0.1&port=9182&protocol=rtmp"},
      {"type=live", kLaunchRunning, 0, kAgentPickedBySettings, "status=normal&ip=127.0.0.1&port=7488"},
      {"type=live&protocol=http", kLaunchUpdating, 0, kAgentOld, "status=update"},
      {"type=live&protocol=http", kLaunchNeedsInstall, 0, kAgentOld, "status=install"},
      {"type=live&protocol=http", kLaunchFailed, 0, kAgentOld, ""},
  };
  for (const Case& c : cases) {
    // Clearing drops the launches of the previous case, so the list compared below holds this
    // request's launch alone.
    launcher_.Clear();
    launcher_.results = {c.result};
    params_.Set(KRN_STM_USE_RTMP, c.use_rtmp);
    auto res = PagesGet(std::string("/agent/") + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->body, c.reply) << c.query;
    EXPECT_EQ(launcher_.launched, std::vector<int32_t>{c.type}) << c.query;
  }
  // Without an allowed page nothing is launched.
  launcher_.Clear();
  auto res = Get("/agent/type=live&protocol=http");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_TRUE(launcher_.launched.empty());
}

}  // namespace
