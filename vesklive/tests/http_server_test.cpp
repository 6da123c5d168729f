// The loopback server over real sockets, with coordinators that answer from tables.
#include "server/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// Runs a real server on a free loopback port and checks its answers with an HTTP client, curl and
// raw sockets, then feeds small files to the settings readers. The coordinators made by the
// server's factory share one FakeStream: a test plants playlist text and chunks there, and reads
// back how many were made and destroyed. Requests are served while the test thread runs, so the
// coordinators take the stream's mutex for its tables, and the flag and counters are atomic. A
// playlist request has to come before a segment request of the same stream, because a segment
// request creates no coordinator.
struct FakeStream {
  std::mutex mutex;
  vesk::PlaylistResult playlist;
  std::map<std::string, std::string> chunks;  // stripped path -> bytes
  // One flag for all coordinators of the test: setting it expires every one of them at once.
  std::atomic<bool> expired{false};
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::string location, name;
};

// Keeps only a reference to the stream, so the FakeStream must outlive every coordinator the
// server still holds.
class FakeCoordinator : public vesk::Coordinator {
 public:
  explicit FakeCoordinator(FakeStream& stream) : stream_(stream) { ++stream_.created; }
  ~FakeCoordinator() override { ++stream_.destroyed; }
  void OnResponse(std::string_view) override {}
  void OnFailed() override {}
  void SetLocation(std::string location, std::string name) override {
    std::lock_guard lock(stream_.mutex);
    stream_.location = location;
    stream_.name = name;
  }
  // Returns a copy made under the lock, so a test can change the playlist while an earlier answer
  // is still being sent.
  vesk::PlaylistResult GetPlaylist() override {
    std::lock_guard lock(stream_.mutex);
    return stream_.playlist;
  }
  std::string GetChunk(std::string_view path) override {
    std::lock_guard lock(stream_.mutex);
    // The map is keyed by std::string and has no lookup by view, hence the temporary string.
    auto it = stream_.chunks.find(std::string(path));
    return it == stream_.chunks.end() ? std::string() : it->second;
  }
  bool IsExpired() const override { return stream_.expired; }

 private:
  FakeStream& stream_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // The default sweep of 10 s keeps the purge out of the way of short tests; the sweep test passes
  // 50 ms instead.
  void Start(std::chrono::milliseconds sweep = 10000ms, bool debug_routes = false) {
    port_ = testsupport::FreeLoopbackPort();
    vesk::HttpServerOptions options;
    options.port = port_;
    options.allowed_origins = {"http://127.0.0.1:8000", "http://localhost:3000"};
    options.debug_routes = debug_routes;
    options.sweep_interval = sweep;
    options.exchange_log = &log_;
    // The factory notes each key it is called with, so keys_ shows both how often the server asked
    // for a coordinator and under which name. It captures the fixture, which has to stay alive
    // until the server is released.
    server_ = std::make_unique<vesk::CHTTPServer>(
        [this](const vesk::StreamPath& path) {
          std::lock_guard lock(keys_mutex_);
          keys_.push_back(path.key);
          return std::make_shared<FakeCoordinator>(stream_);
        },
        options);
    server_->Initialize();
    // Waits for the listener, since a request sent earlier would be refused. A failed ASSERT here
    // returns from Start only; the test body goes on.
    ASSERT_TRUE(WaitUntil([&] { return server_->listening(); }, 10s));
  }
  // Covers a test that never called Start. After Log or the /stop route this is a further Release
  // or a late one, so Release must cope with a server that has already ended.
  void TearDown() override {
    if (server_) server_->Release();
  }
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    return client;
  }
  // Ends the server, so a test calls it after its last request.
  std::string Log() {
    server_->Release();  // no exchange can be logged after this
    return log_.str();
  }

  uint16_t port_ = 0;
  FakeStream stream_;
  std::ostringstream log_;
  std::mutex keys_mutex_;
  std::vector<std::string> keys_;
  // Declared last and so destroyed first: the stream, the log and the keys that the server and its
  // factory use are still there while it goes.
  std::unique_ptr<vesk::CHTTPServer> server_;
};

const char kErrorPage404[] = "<p>Error Status: <span style='color:red;'>404</span></p>";

TEST_F(HttpServerTest, PlaylistCreatesTheCoordinatorOnceAndServesItsText) {
  stream_.playlist.text = "#EXTM3U\n#EXT-X-VERSION:7\n";
  Start();
  auto client = Client();
  // The second round asks for the same path and must find the coordinator of the first: created
  // stays at 1 and keys_ holds one entry.
  for (int i = 0; i < 2; ++i) {
    auto res = client.Get("/fennlive/u1/main/p1/index.m3u8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, stream_.playlist.text);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
    // Only a page's request (it carries an Origin) gets a CORS answer.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  EXPECT_EQ(stream_.created, 1);
  // The three path parts between the mount and the file name are joined with underscores into the
  // key. The location keeps them as a path, without /fennlive and with a closing slash.
  EXPECT_EQ(keys_, std::vector<std::string>{"u1_main_p1"});
  EXPECT_EQ(stream_.location, "/u1/main/p1/");
  EXPECT_EQ(stream_.name, "index.m3u8");
  EXPECT_EQ(server_->coordinator_count(), 1u);
}

TEST_F(HttpServerTest, StatusesOfEmptyMalformedAndUnknownRequests) {
  Start();
  {
    std::lock_guard lock(stream_.mutex);
    // Planted before the first request, so the 404 that follows can come only from the absent
    // coordinator and not from absent bytes.
    stream_.chunks["/u1/main/p1/seg1.ts"] = std::string(1000, 'x');
  }
  auto client = Client();
  // A segment of a stream whose playlist nobody asked for: no coordinator is made.
  auto res = client.Get("/fennlive/u1/main/p1/seg1.ts");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, kErrorPage404);
  EXPECT_EQ(stream_.created, 0);

  // An empty playlist is 404; the coordinator stays.
  res = client.Get("/fennlive/u1/main/p1/index.m3u8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  // The same request that got 404 above now gets 200, because the playlist request in between
  // created the coordinator, even though its own answer was 404.
  res = client.Get("/fennlive/u1/main/p1/seg1.ts");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 1000u);
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/MP2T");

  {
    std::lock_guard lock(stream_.mutex);
    // A playlist error becomes a 500 with its text in a header; the body stays the plain error
    // page.
    stream_.playlist.error = "invalid stoi argument";
  }
  res = client.Get("/fennlive/u1/main/p1/index.m3u8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->get_header_value("EXCEPTION_WHAT"), "invalid stoi argument");
  EXPECT_EQ(res->body, "<p>Error Status: <span style='color:red;'>500</span></p>");

  // A path that no route matches gives 404, and one that reaches the stream route but is malformed
  // gives 400. The stream route needs three parts before the file name, and names are judged after
  // percent-decoding: u1%3Fx becomes u1?x, and ..%2Fa.ts becomes ../a.ts.
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/Fennlive/u1/main/p1/index.m3u8", 404},  // no route for an upper-case start
      {"/nothing/here", 404},
      {"/fennlive/index.m3u8", 400},
      {"/fennlive/u1/main/index.m3u8", 400},
      {"/fennlive/u1%3Fx/main/p1/index.m3u8", 400},
      {"/fennlive/u1/main/p1/..%2Fa.ts", 400},
      {"/fennlive/u1%0D%0AX:%20y/main/p1/index.m3u8", 404},  // no route takes a line break
  };
  for (const Case& c : cases) {
    res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  // Still the one coordinator of u1_main_p1: none of the refused paths made another.
  EXPECT_EQ(server_->coordinator_count(), 1u);
}

// The connection does reach loopback; only the Host header is foreign, as when a web page's own
// host name is made to resolve to 127.0.0.1.
TEST_F(HttpServerTest, ForeignHostIsRefusedEverywhere) {
  stream_.playlist.text = "#EXTM3U\n";
  Start();
  auto client = Client();
  // The debug routes are off here and would give 404, so their 403 shows that the host is checked
  // before the route.
  for (const char* path : {"/fennlive/u1/main/p1/index.m3u8", "/isstart", "/stop", "/dump"}) {
    auto res = client.Get(path, {{"Host", "rebound.example:" + std::to_string(port_)}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
  }
  // OPTIONS is asked separately because without a foreign host it is answered 200 for any path.
  auto res = client.Options("/fennlive/u1/main/p1/index.m3u8", {{"Host", "rebound.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(stream_.created, 0);
  EXPECT_TRUE(server_->listening());
  res = client.Get("/isstart", {{"Host", "localhost:" + std::to_string(port_)}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "true\n");
}

// The browser's view of CORS, asked with curl.
TEST_F(HttpServerTest, CorsAndPreflightAnswers) {
  stream_.playlist.text = "#EXTM3U\n";
  Start();
  testsupport::TempDir dir("cors");
  int runs = 0;
  // Returns the response headers alone: -D - writes them to the standard output, which goes to a
  // file of its own for each run, and -o drops the body.
  auto curl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-D", "-", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = dir.path() / ("out" + std::to_string(++runs) + ".txt");
    auto child = testsupport::ChildProcess::Start(argv, {}, out);
    EXPECT_TRUE(child);
    // An ASSERT cannot be used in a lambda that returns a value, so a failed start is recorded by
    // the EXPECT and ends here with an empty string.
    if (!child) return std::string();
    // Longer than curl's own limit of 10 s, so a hanging request ends as a curl error and not as a
    // lost child.
    EXPECT_EQ(child->Wait(20s), 0);
    std::ifstream file(out);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  std::string preflight = curl({"-X", "OPTIONS", "-H", "Origin: http://127.0.0.1:8000", "-H",
                                "Access-Control-Request-Private-Network: true", "-H",
                                "Access-Control-Request-Headers: range", base + "/fennlive/u1/main/p1/index.m3u8"});
  EXPECT_NE(preflight.find("HTTP/1.1 200"), std::string::npos) << preflight;
  EXPECT_NE(preflight.find("Access-Control-Allow-Methods: GET, OPTIONS\r\n"), std::string::npos) << preflight;
  // The answer names the asking origin itself rather than a wildcard.
  EXPECT_NE(preflight.find("Access-Control-Allow-Origin: http://127.0.0.1:8000\r\n"), std::string::npos);
  EXPECT_NE(preflight.find("Access-Control-Allow-Private-Network: true\r\n"), std::string::npos);
  EXPECT_NE(preflight.find("Access-Control-Allow-Headers: range\r\n"), std::string::npos);

  // Without an Origin even an unknown path gets 200, but no header that grants anything.
  std::string plain = curl({"-X", "OPTIONS", base + "/anything"});
  EXPECT_NE(plain.find("HTTP/1.1 200"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Access-Control-Allow"), std::string::npos) << plain;

  std::string get = curl({"-H", "Origin: http://localhost:3000", base + "/fennlive/u1/main/p1/index.m3u8"});
  EXPECT_NE(get.find("Access-Control-Allow-Origin: http://localhost:3000\r\n"), std::string::npos) << get;
  std::string isstart = curl({base + "/isstart"});
  EXPECT_NE(isstart.find("HTTP/1.1 200"), std::string::npos) << isstart;
  EXPECT_EQ(isstart.find("Access-Control-Allow-Origin"), std::string::npos) << isstart;

  // A page of an origin the allow-list does not hold gets nothing, preflight or not.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-H", "Origin: http://127.0.0.2:8000", base + "/fennlive/u1/main/p1/index.m3u8"},
        std::vector<std::string>{"-X", "OPTIONS", "-H", "Origin: http://127.0.0.2:8000", "-H",
                                 "Access-Control-Request-Private-Network: true", base + "/fennlive/u1/main/p1/index.m3u8"}}) {
    // This origin differs from an allowed one in a single digit of the host, with the same scheme
    // and port, so a match on less than the whole origin would show up here.
    std::string foreign = curl(args);
    EXPECT_NE(foreign.find("HTTP/1.1 403"), std::string::npos) << foreign;
    // The shared prefix of the header names catches any of the grants, not just the one for the
    // origin.
    EXPECT_EQ(foreign.find("Access-Control-Allow"), std::string::npos) << foreign;
  }
}

TEST_F(HttpServerTest, DebugRoutesAreOffByDefault) {
  Start();
  auto client = Client();
  // 404 and not 403: with the switch off these paths do not exist.
  for (const char* path : {"/stop", "/dump", "/slow"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  EXPECT_TRUE(server_->listening());
}

// The requests with an Origin come first and must leave the server running; the accepted /stop
// comes last because nothing can be asked after it.
TEST_F(HttpServerTest, DebugRoutesAndStop) {
  Start(10000ms, /*debug_routes=*/true);
  auto client = Client();
  // Never for a page, not even one of the allow-list.
  for (const char* path : {"/stop", "/dump", "/slow"}) {
    auto res = client.Get(path, {{"Origin", "http://127.0.0.1:8000"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
  }
  EXPECT_TRUE(server_->listening());
  auto res = client.Get("/dump", {{"X-Probe", "42"}});
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("X-Probe: 42\n"), std::string::npos);
  auto start = std::chrono::steady_clock::now();
  res = client.Get("/slow");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "Slow...\n");
  // The reply is held back by the handler; the bound shows that the client waited for it, within
  // its read timeout of 10 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  res = client.Get("/stop");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The reply to /stop arrives before the listener is gone, so its end has to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return !server_->listening(); }, 10s));
  httplib::Client late("127.0.0.1", port_);
  late.set_connection_timeout(2, 0);
  // A false result means no HTTP answer at all, which is stricter than an error status.
  EXPECT_FALSE(late.Get("/isstart"));
}

TEST_F(HttpServerTest, ExchangeLogHoldsNoCredentialNorBody) {
  stream_.playlist.text = "#EXTM3U\n#EXT-X-VERSION:7\n";
  Start();
  auto client = Client();
  auto res = client.Get("/fennlive/u1/main/p1/index.m3u8?token=t1",
                        {{"Cookie", "session=cookie-secret"}, {"Authorization", "Bearer auth-secret"}});
  ASSERT_TRUE(res);
  std::string log = Log();
  // The query keeps its parameter name and loses the value: ?token=t1 is logged as ?token.
  // Comparing the whole log also rules out the cookie, the authorization header and the playlist
  // text.
  EXPECT_EQ(log, "GET /fennlive/u1/main/p1/index.m3u8?token 200\n");
}

TEST_F(HttpServerTest, SweepPurgesExpiredCoordinators) {
  stream_.playlist.text = "#EXTM3U\n";
  Start(50ms);
  auto client = Client();
  ASSERT_TRUE(client.Get("/fennlive/u1/main/p1/index.m3u8"));
  // Another first path part gives another key, hence a second coordinator.
  ASSERT_TRUE(client.Get("/fennlive/u2/main/p1/index.m3u8"));
  EXPECT_EQ(server_->coordinator_count(), 2u);
  stream_.expired = true;
  ASSERT_TRUE(WaitUntil([&] { return server_->coordinator_count() == 0; }, 10s));
  // The destructors ran, so the server gave up its references and not only its count.
  EXPECT_EQ(stream_.destroyed, 2);
  // Must be cleared before the next request, or a sweep 50 ms later could purge the new
  // coordinator as well.
  stream_.expired = false;
  ASSERT_TRUE(client.Get("/fennlive/u1/main/p1/index.m3u8"));
  EXPECT_EQ(stream_.created, 3);
  // Drops the coordinators at once, although this one is not expired.
  server_->ResumeSystem();
  EXPECT_EQ(server_->coordinator_count(), 0u);
}

// A player that goes away in the middle of a big segment leaves the others served.
TEST_F(HttpServerTest, PlayerLeavingMidSegmentLeavesOthersServed) {
  Start();
  {
    std::lock_guard lock(stream_.mutex);
    stream_.playlist.text = "#EXTM3U\n";
    // 32 MiB is meant to be far more than the socket buffers take, so the server is still sending
    // when the player leaves.
    stream_.chunks["/u1/main/p1/big.ts"] = std::string(32 << 20, 'b');
  }
  auto client = Client();
  ASSERT_TRUE(client.Get("/fennlive/u1/main/p1/index.m3u8"));
  for (int round = 0; round < 3; ++round) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Written by hand because the client would read the whole body before returning.
    std::string request = "GET /fennlive/u1/main/p1/big.ts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buffer[4096];
    // At least one byte must have arrived, so that the close falls inside the response and not
    // before it.
    ASSERT_GT(recv(fd, buffer, sizeof buffer, 0), 0);
    // Closing with unread data resets the connection and the server's next writes fail. The server
    // shares this process, so an unhandled SIGPIPE from such a write would end the test itself.
    close(fd);
  }
  auto res = client.Get("/fennlive/u1/main/p1/big.ts");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), size_t{32} << 20);
  EXPECT_TRUE(server_->listening());
}

TEST(AgentServerSettings, OriginsAndDebugSwitchFromUserJson) {
  testsupport::TempDir dir("settings");
  // Entries that are empty or not strings are skipped and the rest keep their order: four entries
  // give two origins. A string in place of the list gives none, and "true" as a string does not
  // switch the debug routes on.
  struct Case {
    const char* content;
    std::vector<std::string> origins;
    bool debug;
  } cases[] = {{R"({"agent_port":19092})", {}, false},
               {R"({"allowed_origins":["http://127.0.0.2:8123","",7,"http://localhost:3000"]})",
                {"http://127.0.0.2:8123", "http://localhost:3000"}, false},
               {R"({"allowed_origins":"http://127.0.0.2:8123","debug_routes":"true"})", {}, false},
               {R"({"debug_routes":true})", {}, true}};
  for (const Case& c : cases) {
    auto file = dir.path() / "user.json";
    // The temporary stream closes at the end of the statement, so the content is on file before it
    // is read, and it replaces that of the previous case.
    std::ofstream(file) << c.content;
    vesk::HttpServerOptions options = vesk::ReadAgentServerSettings(file);
    EXPECT_EQ(options.allowed_origins, c.origins) << c.content;
    EXPECT_EQ(options.debug_routes, c.debug) << c.content;
  }
  // Only a small regular file is read: a FIFO would hang the start, a device never end.
  auto fifo = dir.path() / "fifo.json";
  // Opening a FIFO for reading blocks until a writer comes, and none does here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(vesk::ReadAgentServerSettings(fifo).port, 9092);
  EXPECT_EQ(vesk::ReadAgentServerSettings("/dev/zero").port, 9092);
  auto big = dir.path() / "big.json";
  // Valid JSON with a port of its own, so getting 9092 back shows that the size was the reason and
  // not the syntax.
  std::ofstream(big) << R"({"agent_port":19092,"pad":")" << std::string(1 << 20, 'x') << "\"}";
  EXPECT_EQ(vesk::ReadAgentServerSettings(big).port, 9092);
}

TEST(AgentServicePort, FromUserJsonOrDefault) {
  testsupport::TempDir dir("port");
  // Only a JSON number that fits a port is taken. Cast to 16 bits without a check, 70000 would
  // become 4464 and -1 would become 65535.
  struct Case {
    const char* content;
    uint16_t port;
  } cases[] = {{nullptr, 9092},
               {R"({"user":"a","agent_port":19092})", 19092},
               {R"({"agent_port":"19092"})", 9092},
               {R"({"agent_port":70000})", 9092},
               {R"({"agent_port":-1})", 9092},
               {"not json", 9092},
               {R"([19092])", 9092}};
  for (const Case& c : cases) {
    auto file = dir.path() / "user.json";
    // Clears the file of the previous case, so a null content really means no file; removing an
    // absent file is not an error.
    std::filesystem::remove(file);
    if (c.content) std::ofstream(file) << c.content;
    EXPECT_EQ(vesk::CHTTPServer::GetAgentServicePort(file), c.port) << (c.content ? c.content : "(none)");
  }
}

}  // namespace
