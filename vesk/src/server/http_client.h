// vesk::HTTPClient: the engine's HTTPS client, one libcurl easy handle performing one
// transfer at a time on the calling thread. It owns no thread and no queue: a service
// client (ServerBase) keeps a pool of them, takes one by its mutex, runs a transfer and
// hears the outcome through its HTTPClientObserver. Every transfer verifies the server's
// certificate and host name (against the deployment's CA bundle alone, read once per
// client, else the system store), uses TLS 1.2 or newer, IPv4 only, and the live time-out
// setting when one is attached.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "server/live_setting.h"

namespace vesk {

// What a service client hears of its transfers. Callbacks run on the transfer's thread,
// inside the transfer, while the client's mutex is held.
class HTTPClientObserver {
 public:
  virtual ~HTTPClientObserver() = default;
  // First header line of a Get or Request transfer, with its status.
  virtual void OnResponseHeader(unsigned int status) = 0;
  // A completed Request (any status).
  virtual void OnResponseBody(unsigned int status, const char* data, unsigned int size) = 0;
  // A completed Get (any status). The body may be moved out.
  virtual void OnResponseBodyEx(unsigned int status, std::vector<unsigned char>& body, const char* context) = 0;
  // A Get that did not complete: libcurl's text for the failure.
  virtual void OnResponseFailed(std::string_view error, const std::string& url, const char* context) {
    (void)error;
    (void)url;
    (void)context;
  }
};

// The same four notifications, as the transfer core sends them.
class CoreClientObserver {
 public:
  virtual ~CoreClientObserver() = default;
  virtual void OnResponseHeader(unsigned int status) = 0;
  virtual void OnResponseBody(unsigned int status, const char* data, unsigned int size) = 0;
  virtual void OnResponseBodyEx(unsigned int status, std::vector<unsigned char>& body, const char* context) = 0;
  virtual void OnResponseFailed(std::string_view error, const std::string& url, const char* context) = 0;
};

enum HTTPMethod : uint32_t {
  kHttpGet = 0,
  kHttpPost = 1,
  kHttpDelete = 2,
};

using HeaderMap = std::unordered_map<std::string, std::string>;

// A completed ranged GET: its header lines by name ("status" holds the status code's
// text) and its body.
struct RangeResponse {
  HeaderMap headers;
  std::vector<unsigned char> body;
};
// A RangeResponse, or the text of the transfer's failure.
using RangeResult = std::variant<RangeResponse, std::string>;

// The header map of a header block (lines separated by CR LF, the status line first).
// Names keep their case; of a repeated name the first value stays.
HeaderMap ParseHeaderBlock(std::string_view header_text);
// The digits at the start of a token as a 32-bit number; 0 without digits or on overflow.
uint32_t ParseUnsignedToken(std::string_view token);

class CoreClient;

class HTTPClient : public CoreClientObserver {
 public:
  // A client reporting to `observer` (a ServerBase; null: notifications are dropped).
  // The first creation in the process initialises libcurl.
  static std::unique_ptr<HTTPClient> Create(HTTPClientObserver* observer);
  ~HTTPClient() override;
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // GET; true when the transfer completed (any status): OnResponseBodyEx. False when it
  // failed: OnResponseFailed. `context` is passed through untouched.
  bool Get(const std::string& url, const char* context);
  // GET (with `header_text`: extra header lines separated by '|'), POST or DELETE (with
  // the NUL-terminated `body`, may be null). True when completed: OnResponseBody. False
  // when it failed, without a callback: transfer_text() tells why.
  bool Request(uint32_t method, const std::string& url, const char* header_text, const char* body);
  // GET of `ranges` ("first-last[,first-last...]"); no callback.
  RangeResult GetRange(const std::string& url, const std::string& ranges);

  // The time-out of every later transfer, read at its start; null: no limit.
  void SetTimeout(const LiveU32* timeout_ms);

  // Held by whoever runs a transfer on this client.
  std::mutex& mutex() { return mutex_; }

  // The request in hand, recorded by the pool before each transfer.
  void SetRequest(uint32_t method, std::string url, const char* header_text, const char* body,
                  const char* context);
  uint32_t method() const { return method_; }
  const std::string& url() const { return url_; }
  const char* context() const { return context_; }

  // Of the last transfer, until the next one: libcurl's text for its result ("No error"
  // when it completed) and its HTTP status.
  const std::string& transfer_text() const;
  unsigned int status() const;
  // False when the easy handle could not be made; every transfer then fails.
  bool valid() const;

  // CoreClientObserver: forwarded to the observer.
  void OnResponseHeader(unsigned int status) override;
  void OnResponseBody(unsigned int status, const char* data, unsigned int size) override;
  void OnResponseBodyEx(unsigned int status, std::vector<unsigned char>& body, const char* context) override;
  void OnResponseFailed(std::string_view error, const std::string& url, const char* context) override;

 private:
  explicit HTTPClient(HTTPClientObserver* observer);

  std::unique_ptr<CoreClient> core_;
  HTTPClientObserver* observer_;
  uint32_t method_ = kHttpGet;
  std::string url_;
  const char* header_text_ = nullptr;
  const char* body_ = nullptr;
  const char* context_ = nullptr;
  std::mutex mutex_;
};

}  // namespace vesk
