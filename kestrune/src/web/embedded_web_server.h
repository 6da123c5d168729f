// The embedded web server the manager serves its web API through. The manager hands it
// the port and a table of path prefixes with their handlers; the server answers on
// 127.0.0.1 only, on the loopback server base: the loopback Host, the allow-list of page
// origins, bounded lines, heads, bodies and connections. Start blocks until Stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace wex::http {
class LoopbackServer;
}

// The connection a request came on, as a handler may look at it.
struct WebConnection {
  const char* body = nullptr;  // nul-terminated; null when the request had none
  size_t body_length = 0;
  std::string remote_address;
  uint16_t remote_port = 0;
  uint16_t local_port = 0;  // the server's port
  std::string origin;   // the Origin header, "" when none (the server refused foreign ones)
  std::string referer;  // the Referer header, "" when none
};

// The reply is bounded by the largest one, the status page.
inline constexpr size_t kWebReplyCapacity = 1048576;

enum WebReplyType : int32_t { kReplyText = 1, kReplyCrossDomain = 3, kReplyGif = 7 };

struct WebRequest {
  const WebConnection* connection = nullptr;
  const char* requestText = "";  // the path after the matched prefix, with its query
  uint8_t* replyBuffer = nullptr;  // kWebReplyCapacity bytes
  int32_t replyLength = 0;
  int32_t replyType = kReplyText;
};

// Handler results.
inline constexpr int32_t kWebAnswered = 0x20000;
inline constexpr int32_t kWebNotAnswered = 0;  // the server answers 404
inline constexpr int32_t kWebRefused = 0x403;  // the server answers 403 without a body

using WebHandler = std::function<int32_t(WebRequest*)>;

struct WebRoute {
  std::string prefix;  // without the leading "/"
  WebHandler handler;  // empty: not answered
};

struct EmbeddedWebOptions {
  uint16_t port = 7283;  // 0: any free port (tests)
  std::vector<std::string> allowed_origins;
  size_t max_body = 256 * 1024;  // a status report's body
  std::ostream* exchange_log = nullptr;
};

class EmbeddedWebServer {
 public:
  EmbeddedWebServer();
  ~EmbeddedWebServer();
  EmbeddedWebServer(const EmbeddedWebServer&) = delete;
  EmbeddedWebServer& operator=(const EmbeddedWebServer&) = delete;

  // Serves `routes` (first matching prefix wins) until Stop; -1 at once when the port
  // cannot be bound or Stop came first.
  int32_t Start(const EmbeddedWebOptions& options, std::vector<WebRoute> routes);
  // Makes a running Start return (and a later one return at once).
  void Stop();
  // Waits until Start listens or has given up: the port, or 0.
  uint16_t WaitUntilListening();

  // Routes one request as the server does: the handler's result, the reply filled in.
  static int32_t Dispatch(const std::vector<WebRoute>& routes, const std::string& target, WebRequest* request);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool settled_ = false;  // listening, or given up
  uint16_t port_ = 0;
};
