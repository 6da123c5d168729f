/*
 * These tests drive the HTTP client over real loopback sockets and check its return value, the
 * text or bytes it keeps, and the lines it logs. Well-formed exchanges run against a cpp-httplib
 * server; broken, slow or silent ones run against a raw socket peer that plays back prepared
 * bytes. Both servers work on their own thread and are listening before the client is called, so a
 * test builds the server, calls Reset() and the setters on the client, sends one request and then
 * inspects both ends. The client answers 0 for status 200, the status itself for another complete
 * answer, and -1 when the exchange fails. Timing checks tell an immediate failure from a time-out,
 * and CPU time tells a blocked wait from a busy loop.
 */
#include "wex/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cpp-httplib server on a free loopback port, stopped with the test.
class HttplibServer {
 public:
  // The port is bound before the thread starts, so address() is valid as soon as the constructor
  // returns. Waiting for is_running() keeps a request or an early stop() from meeting a server
  // that is not accepting yet.
  HttplibServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    testsupport::WaitUntil([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  // stop() makes listen_after_bind() return, which lets the join end; joining first would wait
  // forever.
  ~HttplibServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback server that answers one connection with a script of raw bytes, for what a
// real server cannot be made to send. It reads the request header, then sends each
// step (waiting `pause` before it) and closes, or holds the connection open until the
// test ends.
class ScriptedServer {
 public:
  // With the pause defaulting to zero, a step written as just {"bytes"} is sent at once.
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  // Port 0 lets the kernel pick a free port. The socket listens before the thread exists, so a
  // client can connect straight away and wait in the backlog until Run() accepts it.
  ScriptedServer(std::vector<Step> steps, bool close_at_end, int port = 0)
      : steps_(std::move(steps)), close_at_end_(close_at_end) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // This stays false when either call fails, for example when the port is taken or needs
    // privileges. Then no thread is started, and the test can ask bound() and skip.
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 4) == 0;
    // Reads the address back because a requested port 0 has been replaced by the real one, which
    // address() must report.
    socklen_t length = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    if (bound_) thread_ = std::thread([this] { Run(); });
  }
  // The flag is set first so that each waiting loop in Run() ends soon. The listener is closed
  // after the join because Run() may still be polling it.
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  bool bound() const { return bound_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, since Run() writes the text on the server thread. It is empty
  // until the request header has been read, so call it after the client has received an answer.
  std::string request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }
  bool connected() const { return connected_; }

 private:
  // Waits in short slices so that the destructor never waits long.
  bool WaitFor(int fd, short events, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!stop_ && Clock::now() < deadline) {
      // Each poll lasts at most 20 ms, so stop_ is noticed within about that time. A hang-up or
      // error on the socket also counts as ready, and the following recv() then reports it.
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  // Sleeps in 5 ms slices for the same reason; a zero duration returns at once.
  void Sleep(std::chrono::milliseconds d) {
    auto deadline = Clock::now() + d;
    while (!stop_ && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  // Serves exactly one connection and then returns, so a test that needs several exchanges builds
  // several servers.
  void Run() {
    if (!WaitFor(listener_, POLLIN, 20s)) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    connected_ = true;
    std::string received;
    // Reads up to the blank line that ends the request header. It also stops when the peer closes,
    // on an error, or after 10 s without data. Body bytes are kept only if they arrive in the same
    // reads as the header.
    while (received.find("\r\n\r\n") == std::string::npos && WaitFor(fd, POLLIN, 10s)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    {
      // The request is stored before the first step is sent, so a client that has seen any of the
      // answer can rely on request() being filled.
      std::lock_guard<std::mutex> lock(mutex_);
      request_ = received;
    }
    // A client may hang up in the middle of the script, as it does when an answer passes its
    // bound. MSG_NOSIGNAL turns the resulting SIGPIPE, which would kill the test process, into a
    // plain send error that is ignored here.
    for (const Step& step : steps_) {
      Sleep(step.pause);
      if (stop_) break;
      ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
    }
    // Holding the socket open makes the client see silence rather than an end of stream, which is
    // what the time-out tests need.
    if (!close_at_end_) {
      while (!stop_) std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
  }

  std::vector<Step> steps_;
  bool close_at_end_;
  int listener_ = -1;
  bool bound_ = false;
  int port_ = 0;
  std::thread thread_;
  // Both flags are written by one thread and read by the other, hence atomic; the request text
  // needs the mutex instead.
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::string request_;
};

// Adds user and system time of the whole process, so the server thread's own polling is included
// in what a test measures. The limits in the tests leave room for that.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- against cpp-httplib ----

TEST(CWexHTTPClient, GetsAFixedLengthAnswer) {
  HttplibServer http;
  std::string host, encoding;
  // The handler runs on the server thread and fills the captured locals before the answer goes
  // out, so they are set by the time Get() returns.
  http.server().Get("/fixed", [&](const httplib::Request& req, httplib::Response& res) {
    host = req.get_header_value("Host");
    encoding = req.get_header_value("Accept-Encoding");
    res.set_content("hello world", "text/plain");
  });
  CWexHTTPClient client;
  client.Reset();
  client.SetTimeout(5);
  // Success is reported as 0, not as 200; the status has to be read from Status().
  EXPECT_EQ(client.Get(http.address().c_str(), "/fixed"), 0);
  EXPECT_EQ(client.ResponseText(), "hello world");
  EXPECT_EQ(client.Status(), 200);
  EXPECT_EQ(host, http.address());  // HTTP/1.1: a port other than 80 goes with the host
  EXPECT_EQ(encoding, "identity");
}

TEST(CWexHTTPClient, GetsAChunkedAnswerInByteMode) {
  HttplibServer http;
  std::mt19937 rng(5);
  // One MiB of bytes from a fixed seed: it holds zero bytes and line breaks, so any handling as C
  // text would damage it, and a failure can be repeated.
  std::string body(1 << 20, '\0');
  for (char& c : body) c = static_cast<char>(rng());
  http.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      // The server calls this again with a growing offset until done() is called. For 1048576
      // bytes that gives fourteen pieces of 70000 and a last one of 68576.
      size_t n = std::min<size_t>(70000, body.size() - offset);
      sink.write(body.data() + offset, n);
      if (offset + n == body.size()) sink.done();
      return true;
    });
  });
  CWexHTTPClient client;
  client.Reset();
  client.SetByteMode(true);
  client.SetTimeout(5);
  ASSERT_EQ(client.Get(http.address().c_str(), "/chunked"), 0);
  ASSERT_EQ(client.BodyLength(), body.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(client.Body()), client.BodyLength()), body);
  // In byte mode the body is reachable through Body() and BodyLength() only, and the text stays
  // empty.
  EXPECT_EQ(client.ResponseText(), "");
}

TEST(CWexHTTPClient, PostsThroughAnInterim100Continue) {
  HttplibServer http;
  std::string got_body, got_type, got_length;
  http.server().Post("/post", [&](const httplib::Request& req, httplib::Response& res) {
    got_body = req.body;
    got_type = req.get_header_value("Content-type");
    got_length = req.get_header_value("Content-Length");
    res.set_content("posted:" + req.body, "text/plain");
  });
  // Headers are passed as alternating names and values, ended by a null pointer. The Expect header
  // makes the server send an interim 100 answer, which the client has to pass over to reach the
  // real one.
  const char* headers[] = {"Content-type", "application/x-www-form-urlencoded", "Expect", "100-continue", nullptr};
  std::string body = "a=1&b=2";
  CWexHTTPClient client;
  client.Reset();
  client.SetTimeout(5);
  ASSERT_EQ(client.POST(http.address().c_str(), "/post", headers, body.data(), static_cast<uint32_t>(body.size())),
            0);
  EXPECT_EQ(client.ResponseText(), "posted:a=1&b=2");
  EXPECT_EQ(got_body, body);
  EXPECT_EQ(got_type, "application/x-www-form-urlencoded");
  // The caller gave no Content-Length, so the client added it: "a=1&b=2" is 7 bytes.
  EXPECT_EQ(got_length, "7");
}

TEST(CWexHTTPClient, OtherStatusesAnswerTheStatusAndDropTheText) {
  HttplibServer http;
  http.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  http.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  wextest::LogCapture log(kWexLogError);
  CWexHTTPClient client;
  client.Reset();
  client.SetTimeout(5);
  EXPECT_EQ(client.Get(http.address().c_str(), "/missing"), 404);
  EXPECT_EQ(client.ResponseText(), "");
  // The body of a failed request is withheld from the caller but still written to the error log,
  // so its text is not lost.
  EXPECT_TRUE(log.Contains("error:resp_code=404,resp=not here")) << log.Text();
  client.Reset();
  client.SetTimeout(5);
  // A 204 answer has no body. A client that waited for one would run into its time-out and return
  // -1 instead.
  EXPECT_EQ(client.Get(http.address().c_str(), "/empty"), 204);
}

TEST(CWexHTTPClient, WritesTheBodyToTheOutputFile) {
  HttplibServer http;
  std::string body(300000, 'f');
  http.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  testsupport::TempDir dir;
  std::string path = (dir.path() / "out.bin").string();
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  CWexHTTPClient client;
  client.Reset();
  client.SetTimeout(5);
  // With an output file set, the body goes there and the text stays empty, while BodyLength()
  // still counts the bytes.
  client.SetOutputFile(file);
  EXPECT_EQ(client.Get(http.address().c_str(), "/file"), 0);
  // The test closes the file itself, and does so before asking for its size, because buffered
  // bytes reach the disk only then.
  std::fclose(file);
  EXPECT_EQ(client.BodyLength(), body.size());
  EXPECT_EQ(client.ResponseText(), "");
  EXPECT_EQ(std::filesystem::file_size(path), body.size());
}

TEST(CWexHTTPClient, BuildVariants) {
  HttplibServer http;
  std::string method;
  // One handler serves both methods and writes down which one arrived, so a request sent with the
  // wrong method still succeeds but shows in the text.
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    method = req.method + " " + req.path + " " + req.body;
    res.set_content("ok", "text/plain");
  };
  http.server().Get("/agent/status=0", record);
  http.server().Post("/agent/status=0", record);

  // The streamer host's build posts everything, by default to the manager's port.
  EXPECT_EQ(CWexHTTPClient::Options().post_address, "127.0.0.1:7283");
  CWexHTTPClient::Options streamer;
  streamer.post_only = true;
  streamer.post_address = http.address();
  CWexHTTPClient post_only(streamer);
  post_only.Reset();
  post_only.SetTimeout(5);
  // This overload takes no address; the request goes to post_address, which here points at the
  // test server.
  EXPECT_EQ(post_only.POST("/agent/status=0", "report", 6), 0);
  EXPECT_EQ(method, "POST /agent/status=0 report");
  {
    // Get() on a post-only client must send POST as well. The scripted peer is used because it
    // keeps the request line exactly as sent; finding it at position 0 with rfind is a prefix
    // test.
    ScriptedServer raw({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}, true);
    EXPECT_EQ(post_only.Get(raw.address().c_str(), "/agent/status=0"), 0);
    EXPECT_EQ(raw.request().rfind("POST /agent/status=0 HTTP/1.1\r\n", 0), 0u) << raw.request();
  }

  // The manager's build writes no lines of its own.
  CWexHTTPClient::Options manager;
  manager.write_log = false;
  CWexHTTPClient quiet(manager);
  wextest::LogCapture log;
  quiet.Reset();
  quiet.SetTimeout(5);
  EXPECT_EQ(quiet.Get(http.address().c_str(), "/agent/status=0"), 0);
  EXPECT_EQ(quiet.Get(http.address().c_str(), "/nothing"), 404);
  // Even the 404, which is logged as an error by default, leaves no line here.
  EXPECT_EQ(log.Text(), "");

  CWexHTTPClient loud;
  loud.Reset();
  loud.SetTimeout(5);
  EXPECT_EQ(loud.Get(http.address().c_str(), "/agent/status=0"), 0);
  EXPECT_TRUE(log.Contains("OnBegin")) << log.Text();
  EXPECT_TRUE(log.Contains("OnString(2)")) << log.Text();
  EXPECT_TRUE(log.Contains("OnComplete(200)")) << log.Text();
}

// ---- against scripted peers ----

TEST(CWexHTTPClient, ReadsACloseDelimitedBody) {
  // Neither a length nor chunking is announced, so only the close marks the end of the body. The
  // 50 ms pause makes it arrive in two parts, and stopping after the first would lose "second".
  ScriptedServer raw({{"HTTP/1.0 200 OK\r\nServer: raw\r\n\r\nfirst "}, {"second", 50ms}}, true);
  CWexHTTPClient client;
  client.Reset();
  client.SetTimeout(5);
  EXPECT_EQ(client.Get(raw.address().c_str(), "/x?y=1"), 0);
  EXPECT_EQ(client.ResponseText(), "first second");
  // Pins the whole request header byte for byte: the query string stays in the request line, and
  // no header beyond these two is sent.
  EXPECT_EQ(raw.request().rfind("GET /x?y=1 HTTP/1.1\r\nHost: " + raw.address() +
                                    "\r\nAccept-Encoding: identity\r\n\r\n",
                                0),
            0u)
      << raw.request();
}

// The text in log_text is only a part of the expected error line, because the full line can hold
// values that change between runs.
struct BadPeerCase {
  const char* name;
  std::vector<ScriptedServer::Step> steps;
  const char* log_text;
};

TEST(CWexHTTPClient, BadPeersAnswerMinusOneWithTheirReason) {
  const BadPeerCase cases[] = {
      {"garbage", {{"garbage\r\n\r\n"}}, "http exception=BadStatusLine (garbage)"},
      {"close mid-body", {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"}},
       "not completed(sock="},
      {"close mid-header", {{"HTTP/1.1 200 OK\r\nContent-"}}, "(resp_log=Connection closed unexpectedly)"},
      {"close with nothing sent", {}, "not completed(sock="},
      {"close mid-chunk", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\nabc"}}, "not completed"},
      {"bytes after the response", {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokTRAILING"}},
       "all bytes not used up("},
      {"bad chunk size", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nnope\r\n"}}, "BadChunkLength"},
      {"endless header", {{"HTTP/1.1 200 OK\r\nX: " + std::string(100000, 'x')}}, "LineTooLong"},
  };
  for (const BadPeerCase& c : cases) {
    // Each case needs a new server, since one serves a single connection. It closes after its
    // script, so a missing rest shows as a close: "close mid-body" delivers 9 of 100 bytes, and
    // "close mid-chunk" 3 of hexadecimal 20, which is 32.
    ScriptedServer raw(c.steps, true);
    wextest::LogCapture log(kWexLogError);
    CWexHTTPClient client;
    client.Reset();
    client.SetTimeout(3);
    auto start = Clock::now();
    // Surplus bytes after a complete answer fail the exchange too, although the body "ok" arrived
    // whole.
    EXPECT_EQ(client.Get(raw.address().c_str(), "/"), -1) << c.name;
    // The limit lies below the 3 s time-out, so passing it proves that the client reacted to the
    // data or the close and did not simply wait.
    EXPECT_LT(Clock::now() - start, 2500ms) << c.name;
    EXPECT_EQ(client.ResponseText(), "") << c.name;
    EXPECT_TRUE(log.Contains(c.log_text)) << c.name << ": " << log.Text();
  }
}

TEST(CWexHTTPClient, GivesUpOnASilentServerAfterItsTimeOutWithoutSpinning) {
  // Three of ten announced bytes arrive and then nothing, with the connection left open, so only
  // the client's own time-out can end the exchange.
  ScriptedServer raw({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}}, false);
  wextest::LogCapture log(kWexLogError);
  CWexHTTPClient client;
  client.Reset();
  client.SetTimeout(1);
  double cpu = CpuSeconds();
  auto start = Clock::now();
  EXPECT_EQ(client.Get(raw.address().c_str(), "/"), -1);
  auto elapsed = Clock::now() - start;
  // The lower bound shows that the client really waited; 900 ms rather than 1000 allows for timer
  // rounding.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);
  // A loop that polled without blocking would burn close to a full second of CPU during the wait.
  EXPECT_LT(CpuSeconds() - cpu, 0.5);
  EXPECT_TRUE(log.Contains("poll timeout(sock=")) << log.Text();
  EXPECT_TRUE(log.Contains(",timeout=1000[ms])")) << log.Text();
}

TEST(CWexHTTPClient, TimeOutZeroWaitsWithoutSpinningUpToItsLimit) {
  ScriptedServer raw({}, false);
  CWexHTTPClient::Options options;
  // With a time-out of zero this limit is what ends the wait; it is shortened here so that the
  // test finishes in about a second.
  options.unbounded_wait_limit_ms = 1000;
  CWexHTTPClient client(options);
  wextest::LogCapture log(kWexLogError);
  client.Reset();  // time-out 0
  double cpu = CpuSeconds();
  auto start = Clock::now();
  EXPECT_EQ(client.Get(raw.address().c_str(), "/"), -1);
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_LT(CpuSeconds() - cpu, 0.5);
  EXPECT_TRUE(log.Contains("poll timeout(sock=")) << log.Text();
}

TEST(CWexHTTPClient, EachWaitIsBoundedNotTheWholeAnswer) {
  // A slow drip: every piece comes well inside the 1 s time-out, the whole answer takes
  // longer than it.
  std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\ndrip-drop-ok";
  std::vector<ScriptedServer::Step> steps;
  // The 51 bytes on the wire give 13 pieces, the last of 3 bytes. At 80 ms before each, the answer
  // takes at least 1040 ms, just past the time-out of 1 s, while no single wait comes near it.
  for (size_t i = 0; i < wire.size(); i += 4) steps.push_back({wire.substr(i, 4), 80ms});
  ScriptedServer raw(steps, false);
  CWexHTTPClient client;
  client.Reset();
  client.SetTimeout(1);
  auto start = Clock::now();
  EXPECT_EQ(client.Get(raw.address().c_str(), "/"), 0);
  EXPECT_GT(Clock::now() - start, 1s);
  EXPECT_EQ(client.ResponseText(), "drip-drop-ok");
}

TEST(CWexHTTPClient, AnAnswerPastItsBoundEndsTheExchangeAtOnce) {
  // The server announces far more than the bound and then holds the connection open: the
  // client must stop at the bound, not read on or wait out its time-out.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
  // Text and byte mode are both run, because the bound has to hold in each.
  for (bool byte_mode : {false, true}) {
    ScriptedServer raw({{head + std::string(300000, 'x')}}, false);
    CWexHTTPClient::Options options;
    options.max_answer_bytes = 100000;
    CWexHTTPClient client(options);
    wextest::LogCapture log(kWexLogError);
    client.Reset();
    client.SetByteMode(byte_mode);
    client.SetTimeout(10);
    auto start = Clock::now();
    EXPECT_EQ(client.Get(raw.address().c_str(), "/"), -1) << byte_mode;
    // Must stay below the 10 s time-out; otherwise waiting it out would pass as stopping at the
    // bound.
    EXPECT_LT(Clock::now() - start, 8s) << byte_mode;
    EXPECT_EQ(client.ResponseText(), "") << byte_mode;
    // The part received before the bound is dropped as well, so a caller never sees a cut-off
    // body.
    EXPECT_EQ(client.BodyLength(), 0u) << byte_mode;
    EXPECT_TRUE(log.Contains("body not kept")) << log.Text();
  }
}

TEST(CWexHTTPClient, RefusedConnectAndBadArguments) {
  wextest::LogCapture log(kWexLogError);
  CWexHTTPClient client;
  client.Reset();
  client.SetTimeout(2);
  // A free port with no listener makes the connect fail immediately instead of timing out.
  std::string address = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  EXPECT_EQ(client.Get(address.c_str(), "/"), -1);
  EXPECT_TRUE(log.Contains("http request=connect()(sock=")) << log.Text();
  // The refusal is logged with the Winsock number, not with the errno value of the POSIX sockets
  // used here.
  EXPECT_TRUE(log.Contains(",err=10061")) << log.Text();
  // The next calls cover a port beyond 65535, a port that is not a number, a null address, and a
  // null body with a length of 5. Each must return -1 rather than crash or connect.
  EXPECT_EQ(client.Get("127.0.0.1:99999", "/"), -1);
  EXPECT_EQ(client.Get("127.0.0.1:x", "/"), -1);
  EXPECT_EQ(client.Get(nullptr, "/"), -1);
  EXPECT_EQ(client.POST(address.c_str(), "/", nullptr, nullptr, 5), -1);
}

TEST(CWexHTTPClient, LineBreaksCannotInjectHeaders) {
  ScriptedServer raw({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}, true);
  CWexHTTPClient client;
  client.Reset();
  client.SetTimeout(2);
  // If the path were copied as it stands, its line breaks would end the request line and add a
  // header and a second request.
  EXPECT_EQ(client.Get(raw.address().c_str(), "/a HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /b"), -1);
  const char* headers[] = {"X-Name", "value\r\nX-Evil: 1", nullptr};
  EXPECT_EQ(client.POST(raw.address().c_str(), "/", headers, "b", 1), -1);
  // One server is enough for both calls, because each must be refused before a connection is
  // opened.
  EXPECT_FALSE(raw.connected());
}

TEST(CWexHTTPClient, AnAddressWithoutAPortUsesPort80) {
  // Binding port 80 usually needs privileges, so the test is skipped where that fails.
  ScriptedServer raw({{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n80!"}}, true, 80);
  if (!raw.bound()) GTEST_SKIP() << "port 80 is not available here";
  CWexHTTPClient client;
  client.Reset();
  client.SetTimeout(2);
  EXPECT_EQ(client.Get("127.0.0.1", "/"), 0);
  EXPECT_EQ(client.ResponseText(), "80!");
  EXPECT_NE(raw.request().find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << raw.request();
}

// Only port 80 is left out. Port 443 stays in the field, because the rule looks at the number
// alone and not at a scheme.
TEST(HttpHostField, CarriesThePortUnlessItIs80) {
  struct Case {
    const char* host;
    int port;
    const char* expected;
  } cases[] = {
      {"127.0.0.1", 80, "127.0.0.1"},
      {"127.0.0.1", 7283, "127.0.0.1:7283"},
      {"collector.test", 443, "collector.test:443"},
      {"h", 1, "h:1"},
      {"h", 65535, "h:65535"},
  };
  for (const Case& c : cases) EXPECT_EQ(wex::http::HostField(c.host, c.port), c.expected) << c.host << ":" << c.port;
}

TEST(CWexHTTPClient, GetWNarrowsItsArguments) {
  HttplibServer http;
  http.server().Get("/w", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("q"), "text/plain");
  });
  CWexHTTPClient client;
  client.Reset();
  client.SetTimeout(5);
  std::string narrow = http.address();
  // Widening character by character is enough because the address is plain ASCII.
  std::wstring address(narrow.begin(), narrow.end());
  EXPECT_EQ(client.GetW(address.c_str(), L"/w?q=abc"), 0);
  EXPECT_EQ(client.ResponseText(), "abc");
}

}  // namespace
