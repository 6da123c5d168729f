// The common part of every imitation of an operator's service: an HTTPS (or plain HTTP) server on a
// loopback address with its own thread, a log of the requests it received, and faults
// a test can script per route (error status, custom body, delay, broken connection).
// Each connection has a worker of its own, at most `max_connections` at once, so that the
// imitation answers as fast as many clients ask (a swarm's benches measure the clients,
// not its queue); past the bound new connections wait in the listen backlog.
// The test (or the imitation program) owns the object; Stop() or the destructor ends it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport::imitation {

struct TlsFiles {
  std::filesystem::path certificate;  // PEM, the server certificate (chain)
  std::filesystem::path key;          // PEM, its private key
};

// One request as it arrived, with the status it was answered with.
struct RecordedRequest {
  std::string route;    // the imitation's name for the route ("register", "log", ...)
  std::string method;
  std::string path;     // without the query
  std::string target;   // path and query as sent
  std::multimap<std::string, std::string> params;  // decoded query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  int status = 0;       // 0 while the answer is still being made
  std::chrono::steady_clock::time_point received;
  // The first request of a connection arrived when the connection was accepted, a later
  // one when it was read; `written` is when its answer went out (nothing while it is made).
  // Between the two lies the imitation's own time for it, the wait for a worker included.
  std::chrono::steady_clock::time_point arrived;
  std::optional<std::chrono::steady_clock::time_point> written;
  uint64_t serial = 0;  // order of arrival over the imitation's life

  // Milliseconds from arrival to the written answer; nothing while it is made.
  std::optional<double> AnswerMs() const;

  // First value of a request header (names compared without regard to case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  std::string Param(const std::string& name) const;
};

// A scripted misbehaviour of one route.
struct Fault {
  int status = 0;                          // answer this status and `body` instead of the normal answer
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};      // wait this long before answering
  bool drop = false;                       // send the headers, then break the connection
  int count = -1;                          // requests it applies to; -1 for all
};

class HttpsImitation {
 public:
  HttpsImitation(const HttpsImitation&) = delete;
  HttpsImitation& operator=(const HttpsImitation&) = delete;
  virtual ~HttpsImitation();

  // Listens on `address` (a 127.0.0.0/8 address) and `port` (0: any free port); false
  // when the certificate does not load, the address is not loopback or binding failed.
  bool Start(const TlsFiles& tls, const std::string& address = "127.0.0.1", unsigned short port = 0);
  // The same over plain HTTP, for the services that are not reached over TLS.
  bool StartPlain(const std::string& address = "127.0.0.1", unsigned short port = 0);
  void Stop();
  bool running() const;

  unsigned short port() const { return port_; }
  const std::string& address() const { return address_; }
  std::string base_url() const;  // "https://<address>:<port>" ("http://" when plain), no trailing slash
  virtual const char* name() const = 0;

  std::vector<RecordedRequest> Requests(const std::string& route = {}) const;
  size_t RequestCount(const std::string& route = {}) const;
  // Waits until `count` requests of `route` (any route when empty) were answered.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout, const std::string& route = {}) const;
  void ClearRequests();

  void SetFault(const std::string& route, const Fault& fault);
  void ClearFaults();
  // Ends the pauses of every answer held by a fault's delay now, and of none to come: a
  // test holds an answer for as long as it needs, not for a guessed time.
  void EndPauses();

  static constexpr size_t kDefaultMaxConnections = 256;
  // Connections served at once; before Start().
  void SetMaxConnections(size_t count) { max_connections_ = count == 0 ? 1 : count; }
  // How long an idle connection stays open and how many requests it serves; before Start().
  // The default is short, so that Stop() does not wait long on an idle client.
  void SetKeepAlive(std::chrono::seconds idle, size_t requests) {
    keep_alive_idle_ = idle;
    keep_alive_requests_ = requests == 0 ? 1 : requests;
  }
  // The most workers it had at once over its life: the connections served at once, and one spare.
  size_t peak_workers() const { return peak_workers_.load(); }

 protected:
  HttpsImitation() = default;
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  enum class Method { kGet, kPost, kDelete };

  // Called once from Start() before the server listens.
  virtual void AddRoutes() = 0;
  void Route(Method method, const std::string& pattern, const std::string& route, Handler handler);

  // Waits `duration` unless the server stops or EndPauses runs first; false when the
  // server stops.
  bool Pause(std::chrono::milliseconds duration) const;

  static void AnswerJson(httplib::Response& res, int status, const std::string& json);
  // Sends the headers of a `length`-byte answer, `sent` bytes of `body`, then breaks the connection.
  static void AnswerCut(httplib::Response& res, std::string body, size_t sent, const std::string& content_type);

 private:
  bool Listen(std::unique_ptr<httplib::Server> server, const std::string& address, unsigned short port);
  std::optional<Fault> TakeFault(const std::string& route);
  void NoteWritten();  // the worker's current request was answered
  void Handle(const std::string& route, const Handler& handler, const httplib::Request& req,
              httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "https";
  size_t max_connections_ = kDefaultMaxConnections;
  std::chrono::seconds keep_alive_idle_{1};
  size_t keep_alive_requests_ = CPPHTTPLIB_KEEPALIVE_MAX_COUNT;
  int listener_ = -1;  // the listening socket, while the server runs
  std::atomic<size_t> peak_workers_{0};
  std::thread thread_;
  std::atomic<bool> listen_done_{true};
  std::string address_;
  unsigned short port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  uint64_t pauses_ended_ = 0;  // how often EndPauses ran
  std::vector<RecordedRequest> requests_;
  uint64_t next_serial_ = 1;
  std::map<std::string, Fault> faults_;
};

// Median, 99th percentile and largest of a set of times in milliseconds (-1 when empty).
struct TimeSummary {
  size_t count = 0;
  double median_ms = -1;
  double p99_ms = -1;
  double max_ms = -1;
};
TimeSummary SummarizeTimes(std::vector<double> ms);
// Of the requests' answer times (RecordedRequest::AnswerMs), those answered.
TimeSummary AnswerTimes(const std::vector<RecordedRequest>& requests);

// Whether `address` is a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& address);

}  // namespace testsupport::imitation
