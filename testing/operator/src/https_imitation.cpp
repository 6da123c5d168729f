#include "testing/operator/https_imitation.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <deque>

namespace testsupport::imitation {

namespace {
using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 1024;

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The connection a worker serves: when it was accepted, whether its first request was
// read yet, and the request whose answer is being written.
thread_local Clock::time_point t_accepted;
thread_local bool t_first_request = false;
thread_local uint64_t t_answering = 0;

// The server's workers: every accepted connection gets one of its own, which serves it
// to its end (keep-alive included), so that no client's idle or slow connection holds
// another client's request back. A worker that takes a connection makes the next one
// when no other is free, so the accept loop only hands connections over and never lets
// them wait in the listen backlog, where no one would see the wait. At most
// `max_workers` serve at once and as many wait their turn; past that the accept loop waits.
class WorkerPool final : public httplib::TaskQueue {
 public:
  WorkerPool(size_t max_workers, std::atomic<size_t>& peak) : max_workers_(max_workers), peak_(peak) {
    std::lock_guard lock(mutex_);
    AddWorker();
  }
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return jobs_.size() < max_workers_; });
    jobs_.push_back({Clock::now(), std::move(fn)});
    // Every worker busy and none on its way: only this thread can make one.
    if (idle_ + starting_ == 0) AddWorker();
    work_.notify_one();
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    work_.notify_all();
    for (auto& thread : threads) thread.join();
  }

 private:
  struct Job {
    Clock::time_point accepted;
    std::function<void()> run;
  };

  // Under the lock.
  void AddWorker() {
    if (stopping_ || threads_.size() >= max_workers_) return;
    ++starting_;
    threads_.emplace_back([this] { Work(); });
    if (threads_.size() > peak_) peak_ = threads_.size();
  }

  void Work() {
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      space_.notify_one();
      // One free worker beyond those the waiting connections take, for the next one.
      if (idle_ + starting_ < jobs_.size() + 1) AddWorker();
      lock.unlock();
      t_accepted = job.accepted;
      t_first_request = true;
      job.run();
      job.run = nullptr;
      lock.lock();
    }
  }

  const size_t max_workers_;
  std::atomic<size_t>& peak_;
  std::mutex mutex_;
  std::condition_variable work_;   // a connection waits for a worker
  std::condition_variable space_;  // the line of waiting connections got shorter
  std::deque<Job> jobs_;
  size_t idle_ = 0;      // workers waiting for a connection
  size_t starting_ = 0;  // workers made that have not yet waited
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

TimeSummary SummarizeTimes(std::vector<double> ms) {
  TimeSummary summary;
  summary.count = ms.size();
  if (ms.empty()) return summary;
  std::sort(ms.begin(), ms.end());
  const auto at = [&ms](double fraction) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(fraction * static_cast<double>(ms.size())))];
  };
  summary.median_ms = at(0.5);
  summary.p99_ms = at(0.99);
  summary.max_ms = ms.back();
  return summary;
}

TimeSummary AnswerTimes(const std::vector<RecordedRequest>& requests) {
  std::vector<double> ms;
  for (const auto& request : requests) {
    if (auto answered = request.AnswerMs()) ms.push_back(*answered);
  }
  return SummarizeTimes(std::move(ms));
}

std::optional<double> RecordedRequest::AnswerMs() const {
  if (!written) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*written - arrived).count();
}

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (SameName(header.first, name)) return true;
  }
  return false;
}

std::string RecordedRequest::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  return (ntohl(parsed.s_addr) >> 24) == 127;
}

HttpsImitation::~HttpsImitation() { Stop(); }

bool HttpsImitation::Start(const TlsFiles& tls, const std::string& address, unsigned short port) {
  if (server_ || !IsLoopbackAddress(address)) return false;
  // TLS writes to a client that hung up raise SIGPIPE; it must not end the process.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  auto server = std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str());
  if (!server->is_valid()) return false;
  scheme_ = "https";
  return Listen(std::move(server), address, port);
}

bool HttpsImitation::StartPlain(const std::string& address, unsigned short port) {
  if (server_ || !IsLoopbackAddress(address)) return false;
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  scheme_ = "http";
  return Listen(std::make_unique<httplib::Server>(), address, port);
}

bool HttpsImitation::Listen(std::unique_ptr<httplib::Server> server, const std::string& address,
                            unsigned short port) {
  server->set_keep_alive_timeout(keep_alive_idle_.count());
  server->set_keep_alive_max_count(keep_alive_requests_);
  // As an operator's web server answers: a small answer's last bytes are not held back
  // for the client's delayed acknowledgement, which costs a kept-alive request 40 ms.
  server->set_tcp_nodelay(true);
  server->new_task_queue = [this] { return new WorkerPool(max_connections_, peak_workers_); };
  server->set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listener_ = sock;
  });
  // Called on the worker once the answer is written.
  server->set_logger([this](const httplib::Request&, const httplib::Response&) { NoteWritten(); });
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  server_ = std::move(server);
  AddRoutes();
  int bound = 0;
  if (port == 0) {
    bound = server_->bind_to_any_port(address);
  } else if (server_->bind_to_port(address, port)) {
    bound = port;
  }
  if (bound <= 0) {
    server_.reset();
    return false;
  }
  // The library listens with a backlog of 5, which a burst of clients overflows on a busy
  // machine before the accept loop runs: their connections would be retried a second
  // later, a wait that no request's time shows.
  if (listener_ >= 0) ::listen(listener_, kListenBacklog);
  address_ = address;
  port_ = static_cast<unsigned short>(bound);
  listen_done_ = false;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_done_ = true;
  });
  // stop() does nothing before the server runs: wait for it, so that Stop() cannot miss it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_->is_running() && !listen_done_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    Stop();
    return false;
  }
  return true;
}

void HttpsImitation::Stop() {
  if (!server_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // stop() does nothing until the server runs, so repeat it until the listener ended.
  while (!listen_done_) {
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

bool HttpsImitation::running() const { return server_ != nullptr; }

std::string HttpsImitation::base_url() const { return scheme_ + "://" + address_ + ":" + std::to_string(port_); }

std::vector<RecordedRequest> HttpsImitation::Requests(const std::string& route) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> result;
  for (const auto& request : requests_) {
    if (route.empty() || request.route == route) result.push_back(request);
  }
  return result;
}

size_t HttpsImitation::RequestCount(const std::string& route) const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& request : requests_) {
    if ((route.empty() || request.route == route) && request.status != 0) ++count;
  }
  return count;
}

bool HttpsImitation::WaitForRequests(size_t count, std::chrono::milliseconds timeout, const std::string& route) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t answered = 0;
    for (const auto& request : requests_) {
      if ((route.empty() || request.route == route) && request.status != 0) ++answered;
    }
    return answered >= count;
  });
}

void HttpsImitation::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void HttpsImitation::SetFault(const std::string& route, const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_[route] = fault;
}

void HttpsImitation::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<Fault> HttpsImitation::TakeFault(const std::string& route) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(route);
  if (it == faults_.end()) return std::nullopt;
  Fault fault = it->second;
  if (it->second.count > 0 && --it->second.count == 0) faults_.erase(it);
  return fault;
}

void HttpsImitation::Route(Method method, const std::string& pattern, const std::string& route, Handler handler) {
  auto wrapped = [this, route, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Handle(route, handler, req, res);
  };
  switch (method) {
    case Method::kGet: server_->Get(pattern, wrapped); break;
    case Method::kPost: server_->Post(pattern, wrapped); break;
    case Method::kDelete: server_->Delete(pattern, wrapped); break;
  }
}

void HttpsImitation::Handle(const std::string& route, const Handler& handler, const httplib::Request& req,
                            httplib::Response& res) {
  // The imitations answer ranges themselves; the library must not cut their answers again.
  const_cast<httplib::Request&>(req).ranges.clear();
  uint64_t serial = 0;
  {
    RecordedRequest record;
    record.route = route;
    record.method = req.method;
    record.path = req.path;
    record.target = req.target;
    record.params.insert(req.params.begin(), req.params.end());
    for (const auto& header : req.headers) {
      // The server library adds these itself; they were not sent.
      if (header.first == "REMOTE_ADDR" || header.first == "REMOTE_PORT" || header.first == "LOCAL_ADDR" ||
          header.first == "LOCAL_PORT") {
        continue;
      }
      record.headers.push_back(header);
    }
    record.body = req.body;
    record.remote_addr = req.remote_addr;
    record.remote_port = req.remote_port;
    record.received = Clock::now();
    record.arrived = t_first_request ? t_accepted : record.received;
    t_first_request = false;
    std::lock_guard lock(mutex_);
    serial = record.serial = next_serial_++;
    requests_.push_back(std::move(record));
  }
  t_answering = serial;
  auto fault = TakeFault(route);
  if (fault && fault->delay.count() > 0) Pause(fault->delay);
  if (fault && fault->drop) {
    AnswerCut(res, std::string(64, ' '), 0, fault->content_type);
  } else if (fault && fault->status != 0) {
    res.status = fault->status;
    if (!fault->body.empty()) res.set_content(fault->body, fault->content_type);
  } else {
    handler(req, res);
  }
  if (res.status <= 0) res.status = 200;
  {
    std::lock_guard lock(mutex_);
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      if (it->serial == serial) {
        it->status = res.status;
        break;
      }
    }
  }
  changed_.notify_all();
}

void HttpsImitation::NoteWritten() {
  const uint64_t serial = t_answering;
  t_answering = 0;
  t_first_request = false;
  if (serial == 0) return;  // not one of the routes (the library answered it itself)
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->serial == serial) {
      it->written = now;
      break;
    }
  }
}

bool HttpsImitation::Pause(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  const uint64_t ended = pauses_ended_;
  changed_.wait_for(lock, duration, [this, ended] { return stopping_ || pauses_ended_ != ended; });
  return !stopping_;
}

void HttpsImitation::EndPauses() {
  {
    std::lock_guard lock(mutex_);
    ++pauses_ended_;
  }
  changed_.notify_all();
}

void HttpsImitation::AnswerJson(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json");
}

void HttpsImitation::AnswerCut(httplib::Response& res, std::string body, size_t sent, const std::string& content_type) {
  if (res.status <= 0) res.status = 200;
  size_t length = body.size();
  if (sent > length) sent = length;
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(length, content_type, [shared, sent](size_t offset, size_t, httplib::DataSink& sink) {
    if (offset < sent) {
      sink.write(shared->data() + offset, sent - offset);
      return true;
    }
    return false;  // breaks the connection short of the announced length
  });
}

}  // namespace testsupport::imitation
