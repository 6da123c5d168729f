#include "wex/http/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "wex/http/loopback_request.h"

namespace wex::http {
namespace {

using Clock = std::chrono::steady_clock;

// httplib hands each accepted connection to a task queue; this one starts its workers
// as connections need them, up to a bound, instead of all at listen, and lets a worker
// that has had nothing to do for `linger` end, so that the pool shrinks after a burst.
class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(size_t max_workers, std::chrono::milliseconds linger) : max_workers_(max_workers), linger_(linger) {}

  void enqueue(std::function<void()> job) override {
    std::unique_lock lock(lock_);
    JoinEnded();
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && workers_.size() < max_workers_) {
      try {
        workers_.emplace_back([this] { Work(); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had: the workers there are take the job, or, without any,
        // the accept loop serves it itself rather than leave its socket open.
        if (workers_.empty()) {
          std::function<void()> own = std::move(jobs_.back());
          jobs_.pop_back();
          lock.unlock();
          own();
          return;
        }
      }
    }
    wake_.notify_one();
  }

  void shutdown() override {
    std::list<std::thread> workers;
    {
      std::lock_guard lock(lock_);
      shutdown_ = true;
      JoinEnded();
      workers.swap(workers_);
    }
    wake_.notify_all();
    for (std::thread& worker : workers) worker.join();
  }

 private:
  void Work() {
    std::unique_lock lock(lock_);
    while (true) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, linger_, [this] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (!woken && !shutdown_) {
        // Nothing came for a while: this worker ends; the next enqueue joins it.
        ended_.push_back(std::this_thread::get_id());
        return;
      }
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  // Joins the workers that ended for lack of work. lock_ is held: such a worker has
  // let go of it and only returns.
  void JoinEnded() {
    for (std::thread::id id : ended_) {
      auto it = std::find_if(workers_.begin(), workers_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it == workers_.end()) continue;
      it->join();
      workers_.erase(it);
    }
    ended_.clear();
  }

  const size_t max_workers_;
  const std::chrono::milliseconds linger_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> workers_;
  std::vector<std::thread::id> ended_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

// What a connection is doing, for the choice of which one gives way to a newcomer.
enum class Phase { kHead, kIdle, kReply };

class GuardedStream;

struct Connection {
  int fd = -1;
  std::string client;  // remote address
  Phase phase = Phase::kHead;
  Clock::time_point since;
  // In its head, it has had to wait for bytes: a head that is not simply in flight.
  std::atomic<bool> waited{false};
  // In its reply, since when it has waited for the client to take bytes (0: it is not).
  std::atomic<Clock::rep> stalled_since{0};
  // Per request, set while its head is read and routed.
  bool close_after_reply = false;
  bool too_many_ranges = false;
  GuardedStream* stream = nullptr;
};

// The connection whose request is being routed on this worker: the pre-routing check
// sees only the request, but a refused body must also end the connection.
thread_local Connection* routed_connection = nullptr;

std::string RemoteAddress(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  char text[INET_ADDRSTRLEN] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) return "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

void AddressOf(int fd, bool remote, std::string& ip, int& port) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  int got = remote ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                   : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (got != 0 || address.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(address.sin_port);
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
}

bool Poll(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0 && Clock::now() >= deadline) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The declared length of a body that a POST route may take, or -1.
int64_t AcceptableBodyLength(const httplib::Request& req, size_t max_body) {
  if (req.method != "POST" || max_body == 0 || req.has_header("Transfer-Encoding")) return -1;
  const std::string length = req.get_header_value("Content-Length");
  if (length.empty() || length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int64_t value = std::stoll(length);
  return static_cast<uint64_t>(value) <= max_body ? value : -1;
}

bool HasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (!req.has_header("Content-Length")) return false;
  const std::string length = req.get_header_value("Content-Length");
  return length.empty() || length.find_first_not_of('0') != std::string::npos;
}

const char* ReasonOf(int status) {
  switch (status) {
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
  }
}

// The stream httplib reads a request from and writes its reply to. It hands out the
// head only up to its blank line and within the line and head limits, as the bytes
// arrive, and fails a read past the head's deadline; after the head it hands out only
// a body the routing allowed (AllowBody), within the same kind of deadline.
class GuardedStream : public httplib::Stream {
 public:
  enum class Refusal { kNone, kTooLarge, kTimeout };

  GuardedStream(int fd, const LoopbackLimits& limits) : fd_(fd), limits_(limits) {}

  // Waits for the first byte of the next request, at most until `deadline`.
  bool WaitForRequest(Clock::time_point deadline) { return start_ < end_ || Fill(deadline); }

  void BeginRequest(Clock::time_point head_deadline) {
    head_deadline_ = head_deadline;
    in_head_ = true;
    line_bytes_ = head_bytes_ = lines_ = 0;
    previous_ = 0;
    refusal_ = Refusal::kNone;
    wrote_ = false;
    body_left_ = 0;
  }

  // Lets the next `length` bytes after the head be read as the request's body.
  void AllowBody(size_t length, Clock::time_point deadline) {
    body_left_ = length;
    body_deadline_ = deadline;
  }

  // Marks `flag` whenever a read has to wait for bytes; nullptr: no mark.
  void MarkWaitsIn(std::atomic<bool>* flag) { waits_ = flag; }
  // Keeps in `mark` since when a write has waited for the client to read.
  void MarkStallsIn(std::atomic<Clock::rep>* mark) { stalls_ = mark; }

  Refusal refusal() const { return refusal_; }
  bool wrote() const { return wrote_; }
  bool head_started() const { return head_bytes_ > 0; }

  bool is_readable() const override {
    if (in_head_) return start_ < end_ || Poll(fd_, POLLIN, head_deadline_);
    return body_left_ > 0 && (start_ < end_ || Poll(fd_, POLLIN, body_deadline_));
  }
  bool is_writable() const override {
    const Clock::time_point stall_end = Clock::now() + limits_.reply_stall;
    return Poll(fd_, POLLOUT, std::min(wrote_ ? reply_deadline_ : Clock::now() + limits_.reply_deadline, stall_end));
  }

  ssize_t read(char* out, size_t size) override {
    if (refusal_ != Refusal::kNone) return -1;
    if (!in_head_) return ReadBody(out, size);
    if (start_ == end_ && !Fill(head_deadline_)) return refusal_ == Refusal::kNone ? 0 : -1;
    size_t given = 0;
    while (given < size && start_ < end_ && in_head_) {
      const char c = buffer_[start_];
      if (++line_bytes_ > limits_.max_line || ++head_bytes_ > limits_.max_head) {
        refusal_ = Refusal::kTooLarge;
        break;
      }
      out[given++] = c;
      ++start_;
      if (c == '\n') {
        if (line_bytes_ == 2 && previous_ == '\r' && lines_ > 0) in_head_ = false;
        ++lines_;
        line_bytes_ = 0;
      }
      previous_ = c;
    }
    return given > 0 ? static_cast<ssize_t>(given) : -1;
  }

  ssize_t write(const char* data, size_t size) override {
    // A head refused here is answered with its own status, not the library's 400.
    if (refusal_ != Refusal::kNone && !wrote_) return -1;
    if (!wrote_) {
      wrote_ = true;
      reply_deadline_ = Clock::now() + limits_.reply_deadline;
    }
    // A client that stops reading holds its worker for reply_stall at most, however
    // long the whole reply may take.
    std::optional<Clock::time_point> stall_end;
    while (true) {
      ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        if (stalls_ != nullptr) stalls_->store(0);
        return sent;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!stall_end) {
        const Clock::time_point now = Clock::now();
        stall_end = std::min(reply_deadline_, now + limits_.reply_stall);
        if (stalls_ != nullptr && stalls_->load() == 0) stalls_->store(now.time_since_epoch().count());
      }
      if (!Poll(fd_, POLLOUT, *stall_end)) return -1;
    }
  }
  using httplib::Stream::write;

  void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Out of line and without address-taken locals, so that read(), which every head
  // byte passes, keeps the frame it had.
  __attribute__((noinline)) ssize_t ReadBody(char* out, size_t size) {
    if (body_left_ == 0) return -1;
    if (start_ == end_ && !Fill(body_deadline_)) return -1;
    const size_t given = std::min(std::min(size, end_ - start_), body_left_);
    std::memcpy(out, buffer_ + start_, given);
    start_ += given;
    body_left_ -= given;
    return static_cast<ssize_t>(given);
  }

  // Reads what has arrived into the empty buffer; false at the end of the stream, on
  // an error, or at `deadline` (a refusal when a head was under way).
  bool Fill(Clock::time_point deadline) {
    start_ = end_ = 0;
    while (true) {
      ssize_t got = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (got > 0) {
        end_ = static_cast<size_t>(got);
        return true;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      if (waits_ != nullptr && errno != EINTR) waits_->store(true);
      if (!Poll(fd_, POLLIN, deadline)) {
        refusal_ = Refusal::kTimeout;
        return false;
      }
    }
  }

  const int fd_;
  const LoopbackLimits& limits_;
  char buffer_[4096];
  size_t start_ = 0, end_ = 0;
  Clock::time_point head_deadline_;
  Clock::time_point reply_deadline_;
  bool in_head_ = false;
  size_t line_bytes_ = 0, head_bytes_ = 0, lines_ = 0;
  char previous_ = 0;
  Refusal refusal_ = Refusal::kNone;
  bool wrote_ = false;
  size_t body_left_ = 0;
  Clock::time_point body_deadline_;
  std::atomic<bool>* waits_ = nullptr;
  std::atomic<Clock::rep>* stalls_ = nullptr;
};

}  // namespace

// The httplib server with our own connection loop: admission under the connection
// caps, the guarded stream for each request, and an end for every connection at stop.
class LoopbackServer::Engine : public httplib::Server {
 public:
  Engine(const LoopbackServerOptions& options, std::function<void(const std::string&)> log)
      : options_(options), log_(std::move(log)) {
    const size_t workers = options_.limits.max_connections + 4;
    new_task_queue = [workers, linger = options_.limits.idle_worker] { return new WorkerPool(workers, linger); };
    // The library's default also sets SO_REUSEPORT, which would let a second server
    // share a port already in use; address reuse alone keeps restarts quick.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The reply's Keep-Alive header tells what our own connection loop does.
    set_keep_alive_max_count(options_.limits.max_requests_per_connection);
    set_keep_alive_timeout(std::max<time_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(options_.limits.idle_timeout).count()));
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return Check(req, res); });
    set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : req.params) {
        if (keys.empty() || keys.back() != key) keys.push_back(key);
      }
      log_(ExchangeLine(req.method, req.path, keys, res.status));
    });
  }

  // The library listens with a backlog of 5: a burst of connections would have the
  // kernel drop connects (each retried a second later) while the accept loop catches up.
  void WidenBacklog() { ::listen(svr_sock_, 256); }

  // Ends the connections that wait for a request; those in a reply end after it.
  void BeginStop() {
    std::lock_guard lock(connections_lock_);
    stopping_ = true;
    for (Connection* connection : connections_) {
      if (connection->phase != Phase::kReply) ::shutdown(connection->fd, SHUT_RDWR);
    }
  }

 private:
  HandlerResponse Check(const httplib::Request& req, httplib::Response& res) {
    // Two Host lines name two targets; which one a proxy on the way read is unknown.
    if (req.get_header_value_count("Host") > 1) return Refuse(res, 400);
    if (!IsLoopbackHost(req.get_header_value("Host"), options_.port)) return Refuse(res, 403);
    if (options_.limits.max_body > 0 && AllowBody(req)) {
      // Read by the route.
    } else if (HasBody(req)) {
      // The unread body would be read as the next request: the connection ends here.
      if (routed_connection) routed_connection->close_after_reply = true;
      res.set_header("Connection", "close");
      return Refuse(res, 413);
    }
    if (routed_connection && routed_connection->too_many_ranges) return Refuse(res, 416);
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (!IsAllowedOrigin(origin, options_.allowed_origins)) return Refuse(res, 403);
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
    if (req.method != "OPTIONS") return HandlerResponse::Unhandled;
    res.set_header("Allow", "GET, OPTIONS");
    if (req.has_header("Origin")) {
      res.set_header("Access-Control-Allow-Methods", "GET, OPTIONS");
      const std::string granted = GrantedRequestHeaders(req.get_header_value("Access-Control-Request-Headers"),
                                                        options_.allowed_request_headers);
      if (!granted.empty()) res.set_header("Access-Control-Allow-Headers", granted);
      if (req.get_header_value("Access-Control-Request-Private-Network") == "true") {
        res.set_header("Access-Control-Allow-Private-Network", "true");
      }
    }
    res.status = 200;
    return HandlerResponse::Handled;
  }

  // Lets the stream hand out the body of a POST within the bound. Out of line: servers
  // that take no body run the checks above as before.
  __attribute__((noinline)) bool AllowBody(const httplib::Request& req) {
    const int64_t length = AcceptableBodyLength(req, options_.limits.max_body);
    if (length < 0 || !routed_connection || !routed_connection->stream) return false;
    routed_connection->stream->AllowBody(static_cast<size_t>(length), Clock::now() + options_.limits.head_deadline);
    return true;
  }

  static HandlerResponse Refuse(httplib::Response& res, int status) {
    res.status = status;
    return HandlerResponse::Handled;
  }

  bool process_and_close_socket(socket_t sock) override {
    Connection connection;
    connection.fd = sock;
    connection.client = RemoteAddress(sock);
    if (Admit(connection)) {
      // On a kept-alive connection the tail of a reply would otherwise wait for the
      // client's delayed acknowledgement before it leaves.
      int yes = 1;
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      Serve(connection);
      Leave(connection);
    } else {
      WriteRefusal(sock, 503);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  void Serve(Connection& connection) {
    const LoopbackLimits& limits = options_.limits;
    GuardedStream stream(connection.fd, limits);
    stream.MarkWaitsIn(&connection.waited);
    stream.MarkStallsIn(&connection.stalled_since);
    connection.stream = &stream;
    const Clock::time_point connected = Clock::now();
    for (size_t served = 0; served < limits.max_requests_per_connection; ++served) {
      // A fresh connection must bring its head within the head deadline from its
      // connect; a kept-alive one may wait for its next request the idle time.
      const Clock::time_point wait_end = served == 0 ? connected + limits.head_deadline : Clock::now() + limits.idle_timeout;
      if (served > 0) {
        SetPhase(connection, Phase::kIdle);
        stream.MarkWaitsIn(nullptr);
      }
      if (!stream.WaitForRequest(wait_end)) return;
      if (served > 0) {
        SetPhase(connection, Phase::kHead);
        stream.MarkWaitsIn(&connection.waited);
      }
      stream.BeginRequest(served == 0 ? wait_end : Clock::now() + limits.head_deadline);
      connection.close_after_reply = false;
      connection.too_many_ranges = false;
      bool closed = false;
      const bool last = served + 1 == limits.max_requests_per_connection || Stopping();
      routed_connection = &connection;
      const bool answered = process_request(stream, last, closed, [&](httplib::Request& req) {
        SetPhase(connection, Phase::kReply);
        if (req.ranges.size() > limits.max_ranges) {
          connection.too_many_ranges = true;
          req.ranges.clear();
        }
      });
      routed_connection = nullptr;
      const GuardedStream::Refusal refusal = stream.refusal();
      if (refusal != GuardedStream::Refusal::kNone) {
        if (!stream.wrote() && stream.head_started()) {
          const int status = refusal == GuardedStream::Refusal::kTooLarge ? 431 : 408;
          WriteRefusal(connection.fd, status);
          log_(ExchangeLine("-", "-", {}, status));
        }
        return;
      }
      if (!answered || closed || last || connection.close_after_reply) return;
    }
  }

  static void WriteRefusal(int fd, int status) {
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Makes room under the caps by ending a connection of the same client (or, for the
  // server's cap, of any client): the one that has waited longest for bytes of its
  // request head, else the reply whose client has stopped reading longest (for
  // stalled_reply at least), else the one idle longest, else the oldest whose head has
  // not had to wait (most likely a whole head a busy worker has not read yet). A reply
  // that moves is never ended. False: no room.
  bool Admit(Connection& connection) {
    const LoopbackLimits& limits = options_.limits;
    std::lock_guard lock(connections_lock_);
    if (stopping_) return false;
    const Clock::time_point now = Clock::now();
    // Lower ranks give way first; nothing: never.
    auto rank = [&](const Connection& c) -> std::optional<int> {
      if (c.phase == Phase::kReply) {
        const Clock::rep stalled = c.stalled_since.load();
        if (stalled == 0 || now - Clock::time_point(Clock::duration(stalled)) < limits.stalled_reply) return std::nullopt;
        return 1;
      }
      if (c.phase == Phase::kIdle) return 2;
      return c.waited ? 0 : 3;
    };
    auto since = [](const Connection& c) {
      return c.phase == Phase::kReply ? Clock::time_point(Clock::duration(c.stalled_since.load())) : c.since;
    };
    auto make_room = [&](bool same_client) {
      Connection* victim = nullptr;
      std::optional<int> victim_rank;
      for (Connection* other : connections_) {
        if (same_client && other->client != connection.client) continue;
        const std::optional<int> other_rank = rank(*other);
        if (!other_rank) continue;
        if (!victim || *other_rank < *victim_rank || (*other_rank == *victim_rank && since(*other) < since(*victim))) {
          victim = other;
          victim_rank = other_rank;
        }
      }
      if (!victim) return false;
      ::shutdown(victim->fd, SHUT_RDWR);
      connections_.remove(victim);
      return true;
    };
    const auto same = static_cast<size_t>(std::count_if(
        connections_.begin(), connections_.end(), [&](const Connection* other) { return other->client == connection.client; }));
    if (same >= limits.max_connections_per_client && !make_room(true)) return false;
    if (connections_.size() >= limits.max_connections && !make_room(false)) return false;
    connection.phase = Phase::kHead;
    connection.since = now;
    connections_.push_back(&connection);
    return true;
  }

  void Leave(Connection& connection) {
    std::lock_guard lock(connections_lock_);
    connections_.remove(&connection);
  }

  void SetPhase(Connection& connection, Phase phase) {
    std::lock_guard lock(connections_lock_);
    connection.phase = phase;
    connection.since = Clock::now();
    connection.waited = false;
    connection.stalled_since = 0;
  }

  bool Stopping() {
    std::lock_guard lock(connections_lock_);
    return stopping_;
  }

  const LoopbackServerOptions& options_;
  std::function<void(const std::string&)> log_;
  std::mutex connections_lock_;
  std::list<Connection*> connections_;  // each owned by the worker that serves it
  bool stopping_ = false;
};

LoopbackServer::LoopbackServer(LoopbackServerOptions options)
    : options_(std::move(options)),
      engine_(std::make_unique<Engine>(options_, [this](const std::string& line) { Log(line); })) {}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Get(const std::string& pattern, Handler handler) { engine_->Get(pattern, std::move(handler)); }

void LoopbackServer::Post(const std::string& pattern, Handler handler) { engine_->Post(pattern, std::move(handler)); }

void LoopbackServer::DebugGet(const std::string& pattern, Handler handler) {
  if (!options_.debug_routes) return;
  engine_->Get(pattern, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Origin")) {
      res.status = 403;
      return;
    }
    handler(req, res);
  });
}

void LoopbackServer::SetErrorPage(Handler handler) { engine_->set_error_handler(std::move(handler)); }

bool LoopbackServer::Start() {
  std::lock_guard guard(lock_);
  if (started_) return false;
  started_ = true;
  if (options_.port == 0) {
    const int port = engine_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
    options_.port = static_cast<uint16_t>(port);
  } else if (!engine_->bind_to_port("127.0.0.1", options_.port)) {
    return false;
  }
  engine_->WidenBacklog();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    engine_->listen_after_bind();
    *ended = true;
  });
  // The library ignores a stop that comes before its loop runs: Start returns only
  // once the loop runs (or has given up), so no stop can race the listen.
  while (!engine_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (engine_->is_running()) return true;
  thread_.join();
  return false;
}

void LoopbackServer::RequestStop() {
  std::lock_guard guard(lock_);
  if (!started_ || stop_requested_) return;
  stop_requested_ = true;
  engine_->BeginStop();
  engine_->stop();
}

void LoopbackServer::Stop() {
  RequestStop();
  // Joined without the lock: a handler that asks for the stop meanwhile must not wait
  // for the thread that waits for it.
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

bool LoopbackServer::listening() const { return engine_->is_running(); }

void LoopbackServer::Log(const std::string& line) {
  if (!options_.exchange_log) return;
  std::lock_guard lock(log_lock_);
  *options_.exchange_log << line << '\n';
  options_.exchange_log->flush();
}

}  // namespace wex::http
