// The response parser of the utility library's HTTP/1.1 module: a byte-driven state
// machine that knows nothing of sockets. Its connection feeds it what it receives and
// learns through a ResponseSink when the header is complete, when body bytes arrive
// and when the response is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace wex::http {

class HttpResponse;

// Told of a response's progress, in order: begin once, data any number of times,
// complete once. Owned by whoever feeds the response.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual void OnResponseBegin(const HttpResponse& response) = 0;
  virtual void OnResponseData(const HttpResponse& response, const uint8_t* data, size_t length) = 0;
  virtual void OnResponseComplete(const HttpResponse& response) = 0;
};

class HttpResponse {
 public:
  enum State : int {
    kStatusLine = 0,
    kHeaders = 1,
    kBody = 2,
    kChunkLength = 3,
    kChunkEnd = 4,
    kTrailers = 5,
    kComplete = 6,
  };

  // Bounds on what a peer can make us hold: one line, and a whole header or trailer.
  static constexpr size_t kMaxLineLength = 64 * 1024;
  static constexpr size_t kMaxHeaderBytes = 1024 * 1024;

  // `method` is the request's ("HEAD" answers carry no body); `sink` may be null.
  HttpResponse(std::string method, ResponseSink* sink);

  // Takes received bytes; answers how many it used (it stops once complete), or -1 when
  // the bytes are not a valid response, with error() set. After a failure every call
  // answers -1.
  long Feed(const uint8_t* data, size_t length);
  // The peer closed the connection. A body that runs to the close completes now;
  // otherwise an unfinished response fails with "Connection closed unexpectedly".
  // Answers whether the response is complete.
  bool NotifyClosed();

  State state() const { return state_; }
  bool completed() const { return state_ == kComplete; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  const std::string& method() const { return method_; }
  int version() const { return version_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // Header names are lower case; a later header of the same name replaces the earlier.
  const std::map<std::string, std::string>& headers() const { return headers_; }
  const char* header(const std::string& lower_case_name) const;
  bool chunked() const { return chunked_; }
  long long content_length() const { return content_length_; }
  long long bytes_read() const { return bytes_read_; }
  bool will_close() const { return will_close_; }

 private:
  bool HandleLine();
  bool HandleStatusLine(const std::string& line);
  bool HandleHeaderLine(std::string& line);
  bool EndOfHeader();
  bool HandleChunkLength(const std::string& line);
  void StoreHeader();
  void Complete();
  bool Fail(const char* format, const std::string& detail);

  State state_ = kStatusLine;
  ResponseSink* sink_;
  std::string method_;
  int version_ = 0;
  int status_ = 0;
  std::string reason_;
  std::map<std::string, std::string> headers_;
  bool chunked_ = false;
  long long chunk_left_ = 0;
  long long content_length_ = -1;
  long long bytes_read_ = 0;
  bool will_close_ = false;
  std::string line_;
  std::string header_accumulator_;
  size_t header_bytes_ = 0;
  bool failed_ = false;
  std::string error_;  // at most 1023 characters
};

}  // namespace wex::http
