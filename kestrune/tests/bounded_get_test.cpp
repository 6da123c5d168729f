// The manager's one GET against a loopback server: a 200 answer within its bounds is
// taken whole; a body past its bound, a body that trickles past the time limit, an error
// status, a redirect (never followed) and a server that is not there are refused with
// their code; a stop from another thread ends a running request.
#include "net/bounded_get.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "testing/process.h"

namespace {

using namespace std::chrono_literals;

class BoundedGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'x'), "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/small"); });
    // Ten bytes every 20 ms, for as long as the client reads.
    server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        while (!stopping_ && sink.is_writable()) {
          if (!sink.write("0123456789", 10)) return false;
          std::this_thread::sleep_for(20ms);
        }
        return false;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the accept loop runs would be lost, and the loop would never end.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.is_running(); }, 30s));
  }
  void TearDown() override {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string Server() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

TEST_F(BoundedGetTest, TakesWhatFitsAndRefusesTheRestWithItsCode) {
  struct Case {
    const char* path;
    GetLimits limits;
    bool ok;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"/small", {100, 30'000}, true, 200, "hello"},
      {"/small", {5, 30'000}, true, 200, "hello"},
      {"/small", {4, 30'000}, false, kGetRefused, ""},
      {"/big", {100, 30'000}, false, kGetRefused, ""},
      {"/missing", {100, 30'000}, false, 404, ""},
      {"/moved", {100, 30'000}, false, 302, ""},
      {"/trickle", {1 << 20, 300}, false, kGetRefused, ""},
  };
  for (const Case& c : cases) {
    std::string body;
    int code = 0;
    EXPECT_EQ(BoundedGet(Server()).Fetch(c.path, c.limits, body, code), c.ok) << c.path;
    EXPECT_EQ(code, c.code) << c.path;
    if (c.ok) EXPECT_EQ(body, c.body) << c.path;
  }
}

TEST_F(BoundedGetTest, AServerThatIsNotThereIsATransportError) {
  std::string body;
  int code = 0;
  EXPECT_FALSE(BoundedGet("127.0.0.1", testsupport::FreeLoopbackPort()).Fetch("/small", {100, 5'000}, body, code));
  EXPECT_LT(code, kGetTransportError);
}

TEST_F(BoundedGetTest, TheHeadMayRefuseAndTheSinkMayEnd) {
  int code = 0;
  uint64_t length = 99;
  EXPECT_FALSE(BoundedGet(Server()).Stream(
      "/small", {100, 30'000},
      [&](int, uint64_t content_length) {
        length = content_length;
        return false;
      },
      [](const char*, size_t) { return true; }, code));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(length, 5u);
  size_t pieces = 0;
  EXPECT_FALSE(BoundedGet(Server()).Stream(
      "/trickle", {1 << 20, 30'000}, [](int, uint64_t) { return true; },
      [&](const char*, size_t) { return ++pieces < 3; }, code));
  EXPECT_EQ(pieces, 3u);
}

TEST_F(BoundedGetTest, AStopFromAnotherThreadEndsARunningRequest) {
  BoundedGet get(Server());
  std::atomic<bool> receiving{false};
  std::thread stopper([&] {
    testsupport::WaitUntil([&] { return receiving.load(); }, 30s);
    get.Stop();
  });
  std::string body;
  int code = 0;
  const bool whole = get.Stream(
      "/trickle", {1 << 20, 120'000}, [](int, uint64_t) { return true; },
      [&](const char*, size_t) {
        receiving = true;
        return true;
      },
      code);
  stopper.join();
  EXPECT_FALSE(whole);
}

}  // namespace
