// wex::http::LoopbackServer: the HTTP server base of every loopback server of the
// agents (the player server, the engine's monitor pages). On cpp-httplib, it listens on
// 127.0.0.1 only and, before any route sees a request:
//  - answers only a Host that names this machine and port (IsLoopbackHost);
//  - answers a request that carries an Origin only for the origins of its allow-list,
//    and only those get CORS and private-network answers (preflights are its own);
//  - bounds each request: lines and the whole head are refused as they arrive past
//    their limits, the head must arrive within a deadline, bodies (but a bounded POST
//    body where the owner allows one) and large range sets are refused, a request with
//    two Host lines is a 400, connections per client and in all are capped (the oldest
//    unfinished ones, and replies the client has stopped reading, give way to a
//    newcomer, so a player stays served whatever other local programs hold);
//  - ends a reply that goes without progress for reply_stall, and lets idle workers go;
//  - logs each exchange as one line: method, path, the names of query keys, status.
// The owner registers its routes before Start and stops it before its handlers' data goes.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace wex::http {

struct LoopbackLimits {
  size_t max_line = 4096;   // the request line or one header line, with its CRLF
  size_t max_head = 16384;  // the request line and every header line together
  std::chrono::milliseconds head_deadline{10000};   // from a request's first byte (or the connect) to its blank line
  std::chrono::milliseconds reply_deadline{60000};  // to write one whole reply
  std::chrono::milliseconds reply_stall{10000};     // a reply's longest wait for the client to take bytes
  std::chrono::milliseconds stalled_reply{1000};    // a reply waiting this long may give way to a newcomer
  std::chrono::milliseconds idle_worker{30000};     // a worker without a connection this long ends
  std::chrono::milliseconds idle_timeout{5000};     // a kept-alive connection between requests
  size_t max_requests_per_connection = 1000;
  // Per remote address; every local program is 127.0.0.1, so this alone keeps no room
  // for the player: a newcomer takes the place of a stalled or waiting connection.
  size_t max_connections_per_client = 32;
  size_t max_connections = 64;             // the server's worker count is this and a few more
  size_t max_ranges = 4;                   // parts of a Range header; more is 416
  size_t max_body = 0;  // a POST route's body (Content-Length only); 0: no request may carry one
};

struct LoopbackServerOptions {
  uint16_t port = 0;
  // Origins (as a browser sends them, "http://127.0.0.2:8123") whose pages may read
  // the answers. A request with any other Origin is refused.
  std::vector<std::string> allowed_origins;
  // Request headers (lower case) a preflight of an allowed origin may be granted.
  std::vector<std::string> allowed_request_headers = {"range"};
  // Routes added with DebugGet exist only with this on.
  bool debug_routes = false;
  std::ostream* exchange_log = nullptr;  // one line per exchange; null: none
  LoopbackLimits limits;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(LoopbackServerOptions options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Routes, before Start. A GET route that answers a request with an allowed Origin
  // carries that origin's CORS answer.
  void Get(const std::string& pattern, Handler handler);
  // A POST route; its body, up to `limits.max_body` bytes, is read before the handler runs.
  void Post(const std::string& pattern, Handler handler);
  // A route that exists only with `debug_routes` on, and never answers a request that
  // carries an Origin (a page may not reach it, whatever the allow-list says).
  void DebugGet(const std::string& pattern, Handler handler);
  // Writes the page of every answer of status 400 and above.
  void SetErrorPage(Handler handler);

  // Binds 127.0.0.1:port and serves on a thread of its own; returns once the server
  // listens. False when the port cannot be bound, or after a start.
  bool Start();
  // Stops listening and ends every connection that waits for a request (one in a
  // reply ends after it); safe from a handler, and more than once.
  void RequestStop();
  // RequestStop, then waits for the server thread and every connection to end. Not
  // from a handler.
  void Stop();

  bool listening() const;
  uint16_t port() const { return options_.port; }
  const LoopbackServerOptions& options() const { return options_; }

 private:
  class Engine;
  void Log(const std::string& line);

  LoopbackServerOptions options_;
  std::unique_ptr<Engine> engine_;
  std::thread thread_;
  std::mutex lock_;  // Start, RequestStop and Stop
  bool started_ = false;
  bool stop_requested_ = false;
  std::mutex log_lock_;
};

}  // namespace wex::http
