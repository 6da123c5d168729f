/*
 * Answers HTTP requests by handing each to the first route whose prefix matches and turning the
 * handler's result into a status and body. Start occupies its calling thread: it brings up the
 * loopback server, publishes the port and sleeps until Stop sets the flag. The flags and the port
 * are guarded by one mutex, and one condition variable wakes both Start and WaitUntilListening.
 */
#include "web/embedded_web_server.h"

#include <memory>

#include "wex/http/loopback_server.h"

namespace {

const char* ContentType(int32_t reply_type) {
  switch (reply_type) {
    case kReplyCrossDomain: return "text/x-cross-domain-policy";
    case kReplyGif: return "image/gif";
    default: return "text/html; charset=utf-8";
  }
}

}  // namespace

EmbeddedWebServer::EmbeddedWebServer() = default;
// Stop only raises the flag and does not wait, so a Start on another thread must have returned
// before the object is destroyed.
EmbeddedWebServer::~EmbeddedWebServer() { Stop(); }

int32_t EmbeddedWebServer::Dispatch(const std::vector<WebRoute>& routes, const std::string& target,
                                    WebRequest* request) {
  // The raw target, not decoded: the handlers see the query as the page sent it.
  std::string_view path = target;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const WebRoute& route : routes) {
    // A path shorter than the prefix compares unequal, so no length check is needed.
    if (path.compare(0, route.prefix.size(), route.prefix) != 0) continue;
    // An empty handler ends the search: the path is answered 404 even if a later route would match
    // it too.
    if (!route.handler) return kWebNotAnswered;
    const std::string rest(path.substr(route.prefix.size()));
    // With the prefix "agent/", the target "/agent/run?x=1" leaves "run?x=1". The pointer is valid
    // only during the handler call, hence the reset after it.
    request->requestText = rest.c_str();
    const int32_t result = route.handler(request);
    request->requestText = "";
    return result;
  }
  return kWebNotAnswered;
}

int32_t EmbeddedWebServer::Start(const EmbeddedWebOptions& options, std::vector<WebRoute> routes) {
  wex::http::LoopbackServerOptions base;
  base.port = options.port;
  base.allowed_origins = options.allowed_origins;
  base.exchange_log = options.exchange_log;
  base.limits.max_body = options.max_body;
  auto server = std::make_unique<wex::http::LoopbackServer>(std::move(base));
  // `routes` is captured by reference; it is a parameter of Start, which stops the server before
  // it returns.
  auto serve = [&routes](const httplib::Request& req, httplib::Response& res) {
    WebConnection connection;
    connection.body = req.body.empty() ? nullptr : req.body.c_str();
    connection.body_length = req.body.size();
    connection.remote_address = req.remote_addr;
    // A port outside 1 to 65535 becomes 0 instead of being cut to 16 bits.
    connection.remote_port = req.remote_port > 0 && req.remote_port < 65536 ? static_cast<uint16_t>(req.remote_port) : 0;
    connection.local_port = req.local_port > 0 && req.local_port < 65536 ? static_cast<uint16_t>(req.local_port) : 0;
    connection.origin = req.get_header_value("Origin");
    connection.referer = req.get_header_value("Referer");
    // The buffer is not zeroed; only the part the handler reports as its length is sent.
    std::unique_ptr<uint8_t[]> reply(new uint8_t[kWebReplyCapacity]);
    WebRequest request;
    request.connection = &connection;
    request.replyBuffer = reply.get();
    const int32_t result = Dispatch(routes, req.target, &request);
    if (result == kWebAnswered) {
      // A negative length becomes 0 and one too large becomes the capacity, so the copy stays
      // inside the buffer.
      const auto length = static_cast<size_t>(std::clamp<int32_t>(request.replyLength, 0, kWebReplyCapacity));
      res.status = 200;
      res.set_content(reinterpret_cast<const char*>(reply.get()), length, ContentType(request.replyType));
      res.set_header("Cache-Control", "no-cache, no-store");
    } else {
      res.status = result == kWebRefused ? 403 : 404;
    }
  };
  server->Get(".*", serve);
  server->Post(".*", serve);

  std::unique_lock lock(lock_);
  if (stop_) {
    // Giving up counts as settled as well, so a waiting WaitUntilListening gets its 0.
    settled_ = true;
    changed_.notify_all();
    return -1;
  }
  // The mutex is free while the server starts, so Stop is not held up. A Stop that comes in this
  // gap is seen by the wait's predicate below, which is tested before sleeping.
  lock.unlock();
  const bool listening = server->Start();
  lock.lock();
  settled_ = true;
  port_ = listening ? server->port() : 0;
  changed_.notify_all();
  if (!listening) return -1;
  changed_.wait(lock, [this] { return stop_; });
  lock.unlock();
  server->Stop();
  return 0;
}

void EmbeddedWebServer::Stop() {
  std::lock_guard lock(lock_);
  // The flag is never cleared, so an object that was stopped cannot serve again.
  stop_ = true;
  changed_.notify_all();
}

uint16_t EmbeddedWebServer::WaitUntilListening() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return settled_ || stop_; });
  return port_;
}
