// One HTTP/1.1 connection of the utility library's HTTP module: it connects under a
// time-out, sends one request and pumps the socket into the response parser of each
// outstanding request. Failures answer -1 and leave a text in error(); nothing throws.
// Owned by the one thread that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "wex/http/http_response.h"

namespace wex::http {

// Event bits of PollSocket, as the Winsock poll names them.
inline constexpr unsigned kPollReadable = 0x300;
inline constexpr unsigned kPollWritable = 0x10;
inline constexpr unsigned kPollError = 0x1;

// Waits up to `timeout_ms` (below 0: without limit) for the asked events; errors are
// always watched. Answers 1 with the ready bits in `ready`, 0 on time-out, -1 on failure
// (the Winsock number of the failure is this thread's last socket error).
int PollSocket(int socket, unsigned events, int timeout_ms, unsigned* ready);

// The Host field's value: the host, with ":port" unless the port is HTTP's default 80.
std::string HostField(const std::string& host, int port);

class HttpConnection : private ResponseSink {
 public:
  using BeginCallback = void (*)(const HttpResponse* response, void* user);
  using DataCallback = void (*)(const HttpResponse* response, void* user, const uint8_t* data, int length);
  using CompleteCallback = void (*)(const HttpResponse* response, void* user);

  struct Options {
    // The streamer host's build: every request goes out as "POST".
    bool post_only = false;
    // With a time-out below 1 s the waits for the server are bounded by this instead,
    // so a silent server cannot hold the caller for ever.
    int unbounded_wait_limit_ms = 60000;
  };

  HttpConnection(std::string host, int port);
  HttpConnection(std::string host, int port, Options options);
  ~HttpConnection() override;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void setcallbacks(BeginCallback begin, DataCallback data, CompleteCallback complete, void* user);
  void SetTimeout(int seconds) { timeout_seconds_ = seconds; }

  int connect();
  // Closes the socket and discards every outstanding response.
  void close();
  // One wait for data and one receive; answers 0 when nothing is outstanding or the
  // data was used, -1 on failure.
  int pump();
  bool outstanding() const { return !responses_.empty(); }

  // `headers` is {name, value, name, value, ..., nullptr}; a value must not be null.
  int SendRequest(const char* method, const char* path, const char* const* headers, const uint8_t* body,
                  size_t length);
  int BeginRequest(const char* method, const char* path);
  int putheader(const char* name, const char* value);
  int FinishHeaders();
  int SendBody(const uint8_t* data, size_t length);

  int socket() const { return socket_; }
  const char* error() const { return error_.c_str(); }

 private:
  void OnResponseBegin(const HttpResponse& response) override;
  void OnResponseData(const HttpResponse& response, const uint8_t* data, size_t length) override;
  void OnResponseComplete(const HttpResponse& response) override;
  int SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int SendAll(const uint8_t* data, size_t length);
  int WaitLimitMs() const;

  BeginCallback begin_ = nullptr;
  DataCallback data_ = nullptr;
  CompleteCallback complete_ = nullptr;
  void* user_ = nullptr;
  std::string host_;
  int port_;
  Options options_;
  int socket_ = -1;
  int request_state_ = 0;  // 0 idle, 1 request begun
  std::vector<std::string> lines_;
  std::deque<std::unique_ptr<HttpResponse>> responses_;
  int timeout_seconds_ = 0;
  std::string error_;  // at most 1023 characters
};

}  // namespace wex::http
