/*
 * Runs the embedded web server on a loopback port and checks how it picks a route, what it hands
 * the handler and how it bounds bodies and replies. Start blocks, so the fixture gives it a thread
 * of its own, waits for the port before any request, and in TearDown stops the server before
 * joining. The handler runs on the server's side and leaves what it saw in a shared record under a
 * lock, which the tests read once the response has arrived.
 */
#include "web/embedded_web_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstring>
#include <thread>

namespace {

// Tests hold the lock only between requests: holding it during one would block the handler and
// with it the reply.
struct Seen {
  std::mutex lock;
  std::string text;
  std::string body;
  bool had_body = false;
};

class EmbeddedWebServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto echo = [this](WebRequest* request) {
      std::lock_guard lock(seen_.lock);
      seen_.text = request->requestText;
      seen_.had_body = request->connection->body != nullptr;
      seen_.body = seen_.had_body ? std::string(request->connection->body, request->connection->body_length) : "";
      const char reply[] = "echo";
      // Four bytes are copied without the terminator; replyLength alone tells the server where the
      // reply ends.
      std::memcpy(request->replyBuffer, reply, 4);
      request->replyLength = 4;
      request->replyType = kReplyGif;
      return kWebAnswered;
    };
    // Order matters: "a/b" must precede "a/", or the refusing route would take its requests too.
    // The "quiet/" entry has no handler, and its requests are answered 404.
    std::vector<WebRoute> routes = {
        {"a/b", echo},
        {"a/", [](WebRequest*) { return kWebRefused; }},
        {"quiet/", {}},
        {"full", [](WebRequest* request) {
           std::memset(request->replyBuffer, 'x', kWebReplyCapacity);
           request->replyLength = INT32_MAX;  // more than the buffer: cut to it
           return kWebAnswered;
         }},
    };
    EmbeddedWebOptions options;
    // Port 0 lets the system choose a free port, which WaitUntilListening then returns.
    options.port = 0;
    options.max_body = 1024;
    // Options and routes are captured by copy because SetUp's locals may be gone while the thread
    // still uses them.
    thread_ = std::thread([this, options, routes] { result_ = server_.Start(options, routes); });
    port_ = server_.WaitUntilListening();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    server_.Stop();
    thread_.join();
    EXPECT_EQ(result_, 0);
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", port_);
    // Without this the client could rewrite the path, and the test could not show that "%41"
    // reaches the handler undecoded.
    client.set_url_encode(false);
    return client;
  }

  EmbeddedWebServer server_;
  std::thread thread_;
  // Neither 0 nor -1, the results the tests expect of Start, so a Start that never returned cannot
  // pass for one.
  int32_t result_ = -2;
  uint16_t port_ = 0;
  Seen seen_;
};

TEST_F(EmbeddedWebServerTest, PrefixesInOrderWithTheRawRestAsRequestText) {
  struct Case {
    const char* path;
    int status;
    const char* text;
  };
  // A prefix needs no separator after it: "/a/bcd" matches "a/b" and leaves "cd".
  const Case cases[] = {
      {"/a/b?x=%41&y", 200, "?x=%41&y"},
      {"/a/bcd", 200, "cd"},
      {"/a/other", 403, nullptr},
      {"/quiet/x", 404, nullptr},
      {"/nothing", 404, nullptr},
  };
  for (const Case& c : cases) {
    auto res = Client().Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (!c.text) continue;
    EXPECT_EQ(res->body, "echo");
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/gif");
    std::lock_guard lock(seen_.lock);
    EXPECT_EQ(seen_.text, c.text);
    EXPECT_FALSE(seen_.had_body);
  }
  auto full = Client().Get("/full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body.size(), kWebReplyCapacity);
}

TEST_F(EmbeddedWebServerTest, PostBodiesReachTheHandlerWithinTheBound) {
  auto res = Client().Post("/a/b=3", "report\r\n\r\nchild", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  {
    std::lock_guard lock(seen_.lock);
    EXPECT_EQ(seen_.text, "=3");
    EXPECT_EQ(seen_.body, "report\r\n\r\nchild");
  }
  // The same connection goes on serving after a body.
  httplib::Client kept = Client();
  kept.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    // Exactly 1024 bytes, the largest body allowed; one more is refused below. The letter changes
    // each round, so a body left over from the round before would be noticed.
    auto again = kept.Post("/a/b", std::string(1024, 'a' + i), "text/plain");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    std::lock_guard lock(seen_.lock);
    EXPECT_EQ(seen_.body, std::string(1024, 'a' + i));
  }
  auto large = Client().Post("/a/b", std::string(1025, 'x'), "text/plain");
  EXPECT_TRUE(!large || large->status == 413);
  // A GET may not carry one.
  httplib::Headers length = {{"Content-Length", "4"}};
  auto get = Client().Get("/a/b", length);
  EXPECT_TRUE(!get || get->status == 413);
}

// An early Stop is remembered: Start returns -1 instead of serving, and WaitUntilListening returns
// 0 instead of waiting for a port that will not come.
TEST(EmbeddedWebServerStopTest, StopBeforeStartMakesStartReturn) {
  EmbeddedWebServer server;
  server.Stop();
  EmbeddedWebOptions options;
  options.port = 0;
  EXPECT_EQ(server.Start(options, {}), -1);
  EXPECT_EQ(server.WaitUntilListening(), 0);
}

}  // namespace
