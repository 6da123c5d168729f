/*
 * Sends real HTTP requests to a server on loopback and compares status, body, launches and
 * forwarded queries with tables of expected rows. The reply builder, the route table and the
 * dispatcher are also called directly, without a network. Each fixture test gets a new server,
 * launcher and counters, but the rows of one table share them. Tables that check launches
 * therefore clear the launcher before each request, while the wait and VESK counters run on to the
 * end of the test.
 */
#include "web_api_fixture.h"

namespace {

// These requests name no page, neither by Origin nor by Referer, so the rows also show that fixed
// paths answer without one, unlike the creates.
TEST_F(WebApiTest, FixedReplies) {
  struct Case {
    const char* path;
    // A std::string with an explicit length, because the image row is binary and a C string would
    // stop at a zero byte.
    std::string body;
    const char* type;
  };
  const Case cases[] = {
      {"/hls/check", "OK!!!", "text/html; charset=utf-8"},
      {"/v4/hls/check", "OK!!!", "text/html; charset=utf-8"},
      {"/v4/dash/check", "OK!!!", "text/html; charset=utf-8"},
      {"/version", "1.6.0.3", "text/html; charset=utf-8"},
      {"/crossdomain.xml",
       "<cross-domain-policy><allow-access-from domain=\"127.0.0.2\"/></cross-domain-policy>", "text/x-cross-domain-policy"},
      {"/rtc/check", std::string(reinterpret_cast<const char*>(kPixelGif), sizeof kPixelGif), "image/gif"},
  };
  for (const Case& c : cases) {
    auto res = Get(c.path);
    // A failed transfer gives an empty result, which must not be dereferenced below.
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
  }
  // The image row takes its length from the same array and would follow any change to it, so the
  // size is pinned separately.
  EXPECT_EQ(sizeof kPixelGif, 43u);
}

// The VESK reply names the page's ids as segments of a playlist path: what the page
// escaped stays, anything else that could end the segment or the text, or open markup,
// is escaped.
TEST(VeskReplyTest, CarriesThePagesIdsAsPathSegmentsWithoutMarkup) {
  // The first id mixes both cases: "/" becomes %2F and cannot split the segment, while %41 is
  // already an escape and is not turned into %2541. The second id appears twice, as folder and as
  // playlist name.
  const std::string reply = VeskReply("a<img src=x>\"&'/ %41", "P</script>");
  EXPECT_NE(reply.find("/fennlive/a%3Cimg%20src%3Dx%3E%22%26%27%2F%20%41/main/P%3C%2Fscript%3E/P%3C%2Fscript%3E.m3u8"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find('<'), std::string::npos) << reply;
  EXPECT_NE(VeskReply("U-1_2.3~", "P").find("/fennlive/U-1_2.3~/main/P/P.m3u8"), std::string::npos);
}

// A create switches to the VESK agent only when vesk_test is exactly "true" and both uniqid and
// profileid are found; it then forwards nothing and answers with the playlist text. Otherwise the
// path decides the agent, and the HLS, DASH and WebRTC agents receive the whole query, including
// its "?".
TEST_F(WebApiTest, SessionRoutesDecideTheAgentAndForwardTheQuery) {
  // Built by the function under test, so the literal comparison after the loop is what pins its
  // text.
  const std::string vesk = VeskReply("U1", "P1");
  struct Case {
    const char* path;
    int32_t status;
    // Compared as a whole list, so a second launch fails the row as surely as a missing one.
    std::vector<int32_t> launched;
    std::vector<std::pair<int32_t, std::string>> sent;
    std::string reply;
  };
  const Case cases[] = {
      {"/hls/create?protocol=hls&prgmid=1&ip=127.0.0.1", 200, {kAgentHls}, {{kAgentHls, "?protocol=hls&prgmid=1&ip=127.0.0.1"}}, "OK!!!"},
      {"/v4/hls/create?x=1&vesk_test=true&uniqid=U1&profileid=P1", 200, {kAgentVesk}, {}, vesk},
      // A key in first place is found.
      {"/hls/create?vesk_test=true&uniqid=U1&profileid=P1", 200, {kAgentVesk}, {}, vesk},
      {"/hls/create?uniqid=U1&profileid=P1&vesk_test=TRUE", 200, {kAgentHls}, {{kAgentHls, "?uniqid=U1&profileid=P1&vesk_test=TRUE"}}, "OK!!!"},
      {"/hls/create?uniqid=U1&profileid=P1&vesk_test=trues", 200, {kAgentHls}, {{kAgentHls, "?uniqid=U1&profileid=P1&vesk_test=trues"}}, "OK!!!"},
      {"/hls/create?uniqid=U1&vesk_test=true", 200, {kAgentHls}, {{kAgentHls, "?uniqid=U1&vesk_test=true"}}, "OK!!!"},
      // Two "&" in a row end the key scan; the whole text still goes on.
      {"/hls/create?a=1&&vesk_test=true&uniqid=U1&profileid=P1", 200, {kAgentHls},
       {{kAgentHls, "?a=1&&vesk_test=true&uniqid=U1&profileid=P1"}}, "OK!!!"},
      // Escaped values come back as the page sent them.
      {"/hls/create?vesk_test=true&uniqid=U%201&profileid=P%2F1", 200, {kAgentVesk}, {}, VeskReply("U%201", "P%2F1")},
      {"/v4/dash/create?protocol=dash&prgmid=2", 200, {kAgentDash}, {{kAgentDash, "?protocol=dash&prgmid=2"}}, "OK!!!"},
      {"/vesk/create?x=1", 200, {kAgentVesk}, {}, "OK!!!"},
      {"/rtc/offer?sdp=1", 200, {kAgentWebRtc}, {{kAgentWebRtc, "?sdp=1"}},
       std::string(reinterpret_cast<const char*>(kPixelGif), sizeof kPixelGif)},
      // A server address that is a name is not handed on.
      {"/hls/create?prgmid=1&ip=evil.example.net", 403, {}, {}, ""},
      {"/v4/dash/create?ip=10.0.0.1.5", 403, {}, {}, ""},
      {"/live/status/prgmid=0", 404, {}, {}, ""},
      {"/live/stream/x", 404, {}, {}, ""},
      {"/nothing", 404, {}, {}, ""},
  };
  for (const Case& c : cases) {
    launcher_.Clear();
    auto res = PagesGet(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(launcher_.launched, c.launched) << c.path;
    EXPECT_EQ(launcher_.sent, c.sent) << c.path;
    // Bodies of refused or unknown requests are not compared; their empty reply is only a filler.
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.reply) << c.path;
    }
  }
  EXPECT_EQ(vesk,
            "{ \r\n \"master\":\"http://127.0.0.1:9092/fennlive/U1/main/P1/P1.m3u8\", \r\n \"isstart\":\"http://127.0.0.1:9092/isstart\" \r\n}");
  // Clear does not reset this count. Three creates are switched by vesk_test; the plain
  // /vesk/create row launches the same agent, so counting it too would give four.
  EXPECT_EQ(vesk_events_, 3);
}

TEST_F(WebApiTest, CreateWaitsOutAnUpdateAndAnswersWhateverTheLaunchGave) {
  // Each kLaunchUpdating costs one wait and another launch: updating, wait, updating, wait, failed
  // makes three launches and two waits. The failure ends the retries and the page still reads
  // "OK!!!".
  launcher_.results = {kLaunchUpdating, kLaunchUpdating, kLaunchFailed};
  auto res = PagesGet("/hls/create?prgmid=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "OK!!!");
  EXPECT_EQ(launcher_.launched, (std::vector<int32_t>{kAgentHls, kAgentHls, kAgentHls}));
  EXPECT_EQ(waits_, 2);
}

// Host must name this machine, and an Origin, when sent, must be allowed even for a fixed reply. A
// create also needs an allowed page, shown by Origin or by the origin part of Referer.
TEST_F(WebApiTest, ForeignHostsOriginsAndPagelessCreatesAreRefused) {
  struct Case {
    const char* what;
    const char* path;
    httplib::Headers headers;
    int32_t status;
  };
  // The Host rows carry the real port, so only the host name can decide the outcome.
  const std::string port = std::to_string(port_);
  const Case cases[] = {
      {"foreign Host", "/hls/check", {{"Host", "evil.example.net:" + port}}, 403},
      {"foreign Origin", "/hls/check", {{"Origin", "http://evil.example.net"}}, 403},
      {"foreign Origin on a create", "/hls/create?prgmid=1", {{"Origin", "http://evil.example.net"}}, 403},
      {"no page at all", "/hls/create?prgmid=1", {}, 403},
      {"a foreign page's Referer", "/hls/create?prgmid=1", {{"Referer", "http://evil.example.net/p.html"}}, 403},
      {"an allowed page's Referer", "/hls/create?prgmid=1", {{"Referer", std::string(kPageOrigin) + "/play.html?x"}}, 200},
      {"localhost Host", "/hls/check", {{"Host", "localhost:" + port}}, 200},
  };
  for (const Case& c : cases) {
    launcher_.Clear();
    auto res = Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    // The status alone would not show that the refusal came before the launch.
    if (c.status != 200) {
      EXPECT_TRUE(launcher_.launched.empty()) << c.what;
    }
  }
  // An allowed page reads the answers through CORS.
  auto res = PagesGet("/hls/check");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), kPageOrigin);
}

// Without a listening thread neither call may block. The port 0 it answers is the value SetUp
// treats as a failed start.
TEST(WebApiServerTest, StopWithoutAStartReturns) {
  RouteContext context;
  AMWebServerW server(context);
  server.Stop();
  EXPECT_EQ(server.WaitUntilListening(), 0);
}

TEST(WebApiServerTest, RouteTableOrderAndTheRequestText) {
  RouteContext context;
  const std::vector<WebRoute> routes = AMWebServerW::Routes(context);
  // Fatal, since front and back below need a table that is not empty. Adding or removing a route
  // means changing this number.
  ASSERT_EQ(routes.size(), 18u);
  EXPECT_EQ(routes.front().prefix, "agent/");
  EXPECT_EQ(routes.back().prefix, "version");
  std::string seen;
  // A one-route table whose handler keeps the text it is given, so the dispatcher's cutting can be
  // seen apart from the real handlers.
  const std::vector<WebRoute> probe = {{"agent/", [&seen](WebRequest* request) {
                                          seen = request->requestText;
                                          return kWebAnswered;
                                        }}};
  WebConnection connection;
  WebRequest request;
  request.connection = &connection;
  // The leading slash and the prefix "agent/" are cut off, which leaves "status=0" for the
  // handler.
  EXPECT_EQ(EmbeddedWebServer::Dispatch(probe, "/agent/status=0", &request), kWebAnswered);
  EXPECT_EQ(seen, "status=0");
  // A path shorter than the prefix is no match, even though it agrees as far as it goes.
  EXPECT_EQ(EmbeddedWebServer::Dispatch(probe, "/agen", &request), kWebNotAnswered);
}

}  // namespace
