// The loopback server base over real sockets: what it answers before a route, what it
// logs, and the bounds a hostile local program meets.
#include "wex/http/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "testing/process.h"
#include "wex/http/loopback_request.h"

namespace {

using namespace std::chrono_literals;
using wex::http::LoopbackServer;
using wex::http::LoopbackServerOptions;

const char kPage[] = "http://127.0.0.2:8123";

// A connected loopback socket, closed with the object.
class RawClient {
 public:
  // A `receive_buffer` of a few KiB makes a client that does not read stall its replies.
  explicit RawClient(uint16_t port, int receive_buffer = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Sends what it can of `text`; the bytes sent.
  size_t Send(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  // Reads one reply head (and its Content-Length body); nothing at the end of the stream.
  std::optional<std::string> ReadReply() {
    while (true) {
      size_t head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        size_t at = pending_.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(pending_.substr(at + 16));
        if (pending_.size() >= head_end + 4 + length) {
          std::string reply = pending_.substr(0, head_end + 4 + length);
          pending_.erase(0, reply.size());
          return reply;
        }
      }
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Whether the server ended the connection (reading past any reply it wrote).
  bool Closed() {
    char buffer[4096];
    while (true) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
      if (n < 0) return false;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string pending_;
};

int StatusOf(const std::string& reply) { return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0; }

std::optional<std::string> HeaderOf(const std::string& reply, const std::string& name) {
  size_t at = reply.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::nullopt;
  at += name.size() + 4;
  return reply.substr(at, reply.find("\r\n", at) - at);
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  void Start(LoopbackServerOptions options = {}) {
    options.exchange_log = &log_;
    if (options.allowed_origins.empty()) options.allowed_origins = {kPage};
    server_.emplace(options);
    server_->Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
      ++handled_;
      res.set_content(std::string(1000, 'h'), "text/plain");
    });
    server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4 << 20, 'b'), "video/MP2T");
    });
    // 4 MiB in pieces; notes when the server gave the reply up.
    server_->Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size_t{4} << 20, "video/MP2T",
                               [this](size_t, size_t length, httplib::DataSink& sink) {
                                 const std::string piece(std::min<size_t>(length, 65536), 's');
                                 if (sink.write(piece.data(), piece.size())) return true;
                                 abandoned_ = true;
                                 return false;
                               });
    });
    server_->DebugGet("/debug", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("debug", "text/plain");
    });
    ASSERT_TRUE(server_->Start());
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  std::string Request(const std::string& line, const std::string& headers = "") {
    return line + "\r\nHost: " + host_ + "\r\n" + headers + "\r\n";
  }
  // The exchange log once the server has ended.
  std::string Log() {
    server_->Stop();
    return log_.str();
  }

  std::ostringstream log_;
  std::atomic<int> handled_{0};
  std::atomic<bool> abandoned_{false};
  std::optional<LoopbackServer> server_;
  std::string host_;
};

TEST_F(LoopbackServerTest, AnswersBeforeAnyRoute) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::map<std::string, std::string> headers;  // "" : the header must be absent
    bool routed;
  };
  const std::string origin = std::string("Origin: ") + kPage + "\r\n";
  const std::vector<Case> cases = {
      {"plain", Request("GET /hello HTTP/1.1"), 200, {{"Access-Control-Allow-Origin", ""}}, true},
      {"localhost", "GET /hello HTTP/1.1\r\nHost: LocalHost:" + std::to_string(server_->port()) + "\r\n\r\n", 200, {}, true},
      {"foreign Host", "GET /hello HTTP/1.1\r\nHost: rebound.example:" + std::to_string(server_->port()) + "\r\n\r\n",
       403, {}, false},
      {"Host without port", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, {}, false},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 403, {}, false},
      {"two Hosts, the loopback one first", Request("GET /hello HTTP/1.1", "Host: rebound.example\r\n"), 400, {}, false},
      {"the same Host twice", Request("GET /hello HTTP/1.1", "Host: " + host_ + "\r\n"), 400, {}, false},
      {"foreign Origin", Request("GET /hello HTTP/1.1", "Origin: http://127.0.0.3:8123\r\n"), 403,
       {{"Access-Control-Allow-Origin", ""}}, false},
      {"null Origin", Request("GET /hello HTTP/1.1", "Origin: null\r\n"), 403, {{"Access-Control-Allow-Origin", ""}}, false},
      {"allowed Origin", Request("GET /hello HTTP/1.1", origin), 200,
       {{"Access-Control-Allow-Origin", kPage}, {"Vary", "Origin"}}, true},
      {"preflight",
       Request("OPTIONS /hello HTTP/1.1", origin +
                                              "Access-Control-Request-Method: GET\r\n"
                                              "Access-Control-Request-Headers: x-anything, Range\r\n"
                                              "Access-Control-Request-Private-Network: true\r\n"),
       200,
       {{"Access-Control-Allow-Origin", kPage},
        {"Access-Control-Allow-Methods", "GET, OPTIONS"},
        {"Access-Control-Allow-Headers", "range"},
        {"Access-Control-Allow-Private-Network", "true"}},
       false},
      {"preflight of a foreign Origin",
       Request("OPTIONS /hello HTTP/1.1",
               "Origin: http://evil.example\r\nAccess-Control-Request-Private-Network: true\r\n"),
       403,
       {{"Access-Control-Allow-Origin", ""}, {"Access-Control-Allow-Private-Network", ""}},
       false},
      {"OPTIONS without Origin", Request("OPTIONS /hello HTTP/1.1"), 200,
       {{"Allow", "GET, OPTIONS"}, {"Access-Control-Allow-Origin", ""}, {"Access-Control-Allow-Methods", ""}}, false},
      {"token in the query", Request("GET /hello?token=query-secret&b=2&b=3 HTTP/1.1"), 200, {}, true},
      {"body", Request("GET /hello HTTP/1.1", "Content-Length: 5\r\n") + "hello", 413, {}, false},
      {"chunked body", Request("POST /hello HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
       413, {}, false},
      {"five ranges", Request("GET /hello HTTP/1.1", "Range: bytes=0-0,2-2,4-4,6-6,8-8\r\n"), 416, {}, false},
      {"four ranges", Request("GET /hello HTTP/1.1", "Range: bytes=0-0,2-2,4-4,6-6\r\n"), 206, {}, true},
      {"debug route off", Request("GET /debug HTTP/1.1"), 404, {}, false},
  };
  for (const Case& c : cases) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected()) << c.name;
    const int before = handled_;
    client.Send(c.request);
    std::optional<std::string> reply = client.ReadReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(StatusOf(*reply), c.status) << c.name << "\n" << *reply;
    for (const auto& [name, value] : c.headers) {
      if (value.empty()) {
        EXPECT_FALSE(HeaderOf(*reply, name)) << c.name << ": " << name;
      } else {
        EXPECT_EQ(HeaderOf(*reply, name).value_or("(absent)"), value) << c.name << ": " << name;
      }
    }
    EXPECT_EQ(handled_ > before, c.routed) << c.name;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("GET /hello?b&token 200\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("query-secret"), std::string::npos) << log;
  EXPECT_NE(log.find("OPTIONS /hello 200\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /hello 403\n"), std::string::npos) << log;
}

TEST_F(LoopbackServerTest, DebugRoutesOnlyWhenSwitchedOnAndNeverForAPage) {
  LoopbackServerOptions options;
  options.debug_routes = true;
  Start(options);
  for (const auto& [origin, status] : {std::pair{"", 200}, std::pair{kPage, 403}}) {
    RawClient client(server_->port());
    client.Send(Request("GET /debug HTTP/1.1", *origin ? std::string("Origin: ") + origin + "\r\n" : ""));
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(StatusOf(*reply), status) << origin;
  }
}

TEST_F(LoopbackServerTest, KeptAliveConnectionServesRequestAfterRequest) {
  Start();
  RawClient client(server_->port());
  for (int i = 0; i < 5; ++i) {
    client.Send(Request("GET /hello HTTP/1.1"));
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(StatusOf(*reply), 200);
  }
  // A refused body ends the connection: its bytes are never read as a request.
  client.Send(Request("GET /hello HTTP/1.1", "Content-Length: 40\r\n") + Request("GET /hello HTTP/1.1"));
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(StatusOf(*reply), 413);
  EXPECT_EQ(HeaderOf(*reply, "Connection").value_or(""), "close");
  EXPECT_TRUE(client.Closed());
}

// A line or a head past its bound is refused while the client is still sending it: the
// server has read a few KiB of the 64 MiB when the connection ends.
TEST_F(LoopbackServerTest, OversizedLinesAreRefusedAsTheyArrive) {
  Start();
  struct Case {
    const char* name;
    std::string start;
    std::string filler;
  };
  const std::vector<Case> cases = {
      {"request line", "GET /", std::string(1 << 20, 'a')},
      {"header line", Request("GET /hello HTTP/1.1").substr(0, 40) + "X-Long: ", std::string(1 << 20, 'b')},
      {"header block", "GET /hello HTTP/1.1\r\nHost: " + host_ + "\r\n", [] {
         std::string lines;
         while (lines.size() < (1 << 20)) lines += "X-Many: 1234567890\r\n";
         return lines;
       }()},
  };
  for (const Case& c : cases) {
    RawClient client(server_->port());
    size_t sent = client.Send(c.start);
    for (int i = 0; i < 64 && sent == c.start.size() + c.filler.size() * static_cast<size_t>(i); ++i) sent += client.Send(c.filler);
    EXPECT_LT(sent, size_t{64} << 20) << c.name;
    EXPECT_TRUE(client.Closed()) << c.name;
  }
  EXPECT_EQ(handled_, 0);
  EXPECT_TRUE(server_->listening());
}

// Slow clients: 100 connections that send a byte now and then hold no worker a kept-alive
// connection needs, and a fresh connection is still answered.
TEST_F(LoopbackServerTest, SlowClientsLeaveOthersServed) {
  LoopbackServerOptions options;
  options.limits.idle_timeout = 120s;  // however slowly the clients below connect
  Start(options);
  RawClient player(server_->port());
  player.Send(Request("GET /hello HTTP/1.1"));
  ASSERT_TRUE(player.ReadReply());
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawClient>(server_->port()));
    slow.back()->Send("G");
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& client : slow) client->Send("E");
    player.Send(Request("GET /hello HTTP/1.1"));
    auto reply = player.ReadReply();
    ASSERT_TRUE(reply) << round;
    EXPECT_EQ(StatusOf(*reply), 200);
    RawClient fresh(server_->port());
    fresh.Send(Request("GET /hello HTTP/1.1"));
    reply = fresh.ReadReply();
    ASSERT_TRUE(reply) << round;
    EXPECT_EQ(StatusOf(*reply), 200);
  }
}

// Local programs that ask for segments and do not read them hold every connection: the
// player (from the same 127.0.0.1) is still answered, in place of a stalled reply, and
// once they are gone the workers they made end again.
TEST_F(LoopbackServerTest, SlowReadersGiveWayToThePlayerAndThePoolShrinksBack) {
  LoopbackServerOptions options;
  options.limits.max_connections = 8;
  options.limits.stalled_reply = 200ms;
  options.limits.idle_worker = 300ms;
  Start(options);
  const int before = testsupport::ProcessThreadCount();
  std::vector<std::unique_ptr<RawClient>> readers;
  for (size_t i = 0; i < options.limits.max_connections; ++i) {
    readers.push_back(std::make_unique<RawClient>(server_->port(), 4096));
    ASSERT_EQ(readers.back()->Send(Request("GET /big HTTP/1.1")), Request("GET /big HTTP/1.1").size());
  }
  // Until the readers' replies have stalled for stalled_reply the player may be refused.
  int status = 0;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        RawClient player(server_->port());
        player.Send(Request("GET /hello HTTP/1.1"));
        auto reply = player.ReadReply();
        status = reply ? StatusOf(*reply) : 0;
        return status == 200;
      },
      20s, 50ms))
      << status;
  readers.clear();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ProcessThreadCount() <= before; }, 20s))
      << testsupport::ProcessThreadCount() << " threads, " << before << " before";
}

// A reply that the client stops taking ends after reply_stall, long before the whole
// reply's deadline.
TEST_F(LoopbackServerTest, ReplyWithoutProgressEnds) {
  LoopbackServerOptions options;
  options.limits.reply_stall = 300ms;
  options.limits.reply_deadline = 600s;
  Start(options);
  RawClient reader(server_->port(), 4096);
  reader.Send(Request("GET /stream HTTP/1.1"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return abandoned_.load(); }, 20s));
}

TEST_F(LoopbackServerTest, HeadMustArriveWithinItsDeadline) {
  LoopbackServerOptions options;
  options.limits.head_deadline = 300ms;
  Start(options);
  RawClient client(server_->port());
  client.Send("GET /hello HTTP/1.1\r\n");
  // No time is asserted: the server ends the connection on its own.
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(StatusOf(*reply), 408);
  EXPECT_TRUE(client.Closed());
}

TEST_F(LoopbackServerTest, StopEndsIdleConnectionsAndRightAfterStart) {
  for (int i = 0; i < 20; ++i) {
    LoopbackServer server({});
    ASSERT_TRUE(server.Start());
    server.Stop();
    EXPECT_FALSE(server.listening());
  }
  Start();
  RawClient idle(server_->port());
  idle.Send(Request("GET /hello HTTP/1.1"));
  ASSERT_TRUE(idle.ReadReply());
  RawClient silent(server_->port());
  server_->Stop();
  EXPECT_FALSE(server_->listening());
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(silent.Closed());
  server_->Stop();
}

TEST(LoopbackServerStart, PortInUseIsNotServed) {
  LoopbackServer first({});
  ASSERT_TRUE(first.Start());
  LoopbackServerOptions options;
  options.port = first.port();
  LoopbackServer second(options);
  EXPECT_FALSE(second.Start());
  EXPECT_FALSE(first.Start()) << "once";
}

TEST(LoopbackRequest, Hosts) {
  struct Case {
    const char* host;
    bool accepted;
  } cases[] = {{"127.0.0.1:9092", true},       {"localhost:9092", true},        {"LocalHost:9092", true},
               {"127.0.0.1", false},           {"localhost", false},            {"127.0.0.1:9093", false},
               {"127.0.0.1:09092", false},     {"evil.example:9092", false},    {"127.0.0.2:9092", false},
               {"", false},                    {"localhost.evil:9092", false},  {"127.0.0.1:9092x", false},
               {"[::1]:9092", false},          {"localhost:", false},           {"localhost.:9092", false}};
  for (const Case& c : cases) EXPECT_EQ(wex::http::IsLoopbackHost(c.host, 9092), c.accepted) << c.host;
}

TEST(LoopbackRequest, OriginsHeadersAndLogLines) {
  const std::vector<std::string> allowed = {"http://127.0.0.2:8123"};
  EXPECT_TRUE(wex::http::IsAllowedOrigin("http://127.0.0.2:8123", allowed));
  EXPECT_TRUE(wex::http::IsAllowedOrigin("HTTP://127.0.0.2:8123", allowed));
  for (const char* origin : {"", "null", "http://127.0.0.2:8124", "http://127.0.0.2:8123/", "http://127.0.0.2"}) {
    EXPECT_FALSE(wex::http::IsAllowedOrigin(origin, allowed)) << origin;
  }
  // Without an Origin, the Referer's page decides; with one, the Origin alone.
  const struct {
    const char* origin;
    const char* referer;
    bool allowed;
  } pages[] = {{"", "http://127.0.0.2:8123/live/page.html?x=1", true},
               {"", "http://127.0.0.2:8123", true},
               {"", "http://127.0.0.2:8123.evil.example/", false},
               {"", "http://127.0.0.2:8123@evil.example/", false},
               {"", "127.0.0.2:8123/page", false},
               {"", "", false},
               {"http://evil.example", "http://127.0.0.2:8123/", false},
               {"http://127.0.0.2:8123", "http://evil.example/", true}};
  for (const auto& page : pages) {
    EXPECT_EQ(wex::http::IsFromAllowedPage(page.origin, page.referer, allowed), page.allowed) << page.referer;
  }
  EXPECT_EQ(wex::http::GrantedRequestHeaders(" Range ,x-a,range", {"range"}), "range, range");
  EXPECT_EQ(wex::http::GrantedRequestHeaders("x-a, authorization", {"range"}), "");
  EXPECT_EQ(wex::http::ExchangeLine("GET", "/a b\r\nX: y", {"token", "k%"}, 200), "GET /a%20b%0D%0AX:%20y?token&k%25 200");
}

}  // namespace
