/*
 * Runs blocking HTTP transfers on one libcurl easy handle and hands their outcome to an observer.
 * CoreClient sets the options, performs the transfer and gathers header lines and body through
 * libcurl's callbacks; HTTPClient wraps it and forwards its notifications. Get and Request report
 * by callback, while GetRange returns its result. Each of the three delivers what was collected
 * before Reset clears it and prepares the handle for the next transfer. The buffers and the handle
 * are shared by all transfers of a client, so two must not overlap.
 */
#include "server/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "server/settings.h"
#include "util/text_split.h"

namespace vesk {
namespace {

constexpr long kReceiveBufferSize = 524288;
constexpr size_t kDefaultBodyReserve = 524288;
// Announced sizes above this reserve nothing up front; the body then grows chunk by chunk.
constexpr uint64_t kLargestReserve = 2147483647;

void CleanupCurl() { curl_global_cleanup(); }

void InitializeCurlOnce() {
  static std::once_flag once;
  // Clients first created on several threads at once wait here until the one global initialisation
  // has finished; its cleanup is left to process exit.
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_ALL);
    std::atexit(CleanupCurl);
  });
}

}  // namespace

// The transfer core: the easy handle and what one transfer collects.
class CoreClient {
 public:
  explicit CoreClient(CoreClientObserver* observer) : handle_(curl_easy_init()), observer_(observer) {
    if (handle_) Reset();
  }
  ~CoreClient() {
    FreeHeaders();
    if (handle_) curl_easy_cleanup(handle_);
  }
  // The handle has a single owner, and libcurl holds this object's address as callback data, so a
  // copy would free the handle twice.
  CoreClient(const CoreClient&) = delete;
  CoreClient& operator=(const CoreClient&) = delete;

  bool Get(const std::string& url, const char* context);
  bool Request(uint32_t method, const std::string& url, const char* header_text, const char* body);
  RangeResult GetRange(const std::string& url, const std::string& ranges);
  RangeResponse TakeRangeResponse();

  CURL* handle() const { return handle_; }
  // Not owned; it must outlive the transfers that read it.
  const LiveU32* timeout = nullptr;
  std::string transfer_text;
  unsigned int status = 0;

 private:
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* user);
  static size_t BodyCallback(char* data, size_t size, size_t count, void* user);
  size_t OnHeaderLine(std::string_view line);
  size_t OnBodyChunk(const char* data, size_t size);

  void AddHeader(const char* line) {
    // curl_slist_append copies the line, so a temporary string will do. On failure it returns null
    // and leaves the list intact, so the old head is kept instead of being lost.
    if (curl_slist* next = curl_slist_append(headers_, line)) headers_ = next;
  }
  void FreeHeaders() {
    if (headers_) curl_slist_free_all(headers_);
    headers_ = nullptr;
  }
  void SetCommonOptions(const std::string& url);
  CURLcode Perform();
  void Reset();

  curl_slist* headers_ = nullptr;
  CURL* handle_;
  CoreClientObserver* observer_;
  // True until the first header line of a Get or Request has been reported; GetRange clears it
  // beforehand to stay silent.
  bool first_header_ = true;
  std::string header_text_;
  std::vector<unsigned char> body_;
  std::string ca_bundle_;  // kept for the transfer: libcurl may refer to it until the reset
};

void CoreClient::SetCommonOptions(const std::string& url) {
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  // Only web requests: a URL that reaches us from elsewhere cannot open a local file or
  // speak another protocol.
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
  ca_bundle_ = GetDeploymentSettings()->ca_bundle;
  if (!ca_bundle_.empty()) {
    curl_easy_setopt(handle_, CURLOPT_CAINFO, ca_bundle_.c_str());
    // The bundle alone, without the system's CA folder that libcurl may add by default:
    // only then does libcurl keep the parsed bundle for the handle's later connections
    // instead of reading the file at each one.
    curl_easy_setopt(handle_, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(handle_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle_, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  // Without this, libcurl may use signals to time out name lookups, which is unsafe in a process
  // with several threads.
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  // Loaded anew for each transfer, so a changed setting counts from the next one on. To libcurl a
  // value of 0 means no limit.
  if (timeout) curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->load()));
}

CURLcode CoreClient::Perform() {
  // Cleared first, so a transfer that ends before any status line shows 0 and not the previous
  // status.
  status = 0;
  CURLcode code = curl_easy_perform(handle_);
  // libcurl does not copy the header list, so it can be freed only now. The handle still points to
  // it until the Reset that each caller runs next.
  FreeHeaders();
  transfer_text = curl_easy_strerror(code);
  return code;
}

void CoreClient::Reset() {
  // Pooled threads would otherwise keep OpenSSL's per-thread state after each transfer.
  OPENSSL_thread_stop();
  header_text_.clear();
  body_.clear();
  // Drops every option but keeps open connections and the DNS cache, so later requests can reuse a
  // connection. The callbacks are options too and must be set again below.
  curl_easy_reset(handle_);
  curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &CoreClient::HeaderCallback);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CoreClient::BodyCallback);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
}

// HTTP error statuses count as completed, since libcurl is not told to fail on them: a 404 goes to
// OnResponseBodyEx, a refused connection to OnResponseFailed.
bool CoreClient::Get(const std::string& url, const char* context) {
  if (!handle_) return false;
  curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
  first_header_ = true;
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  SetCommonOptions(url);
  const CURLcode code = Perform();
  const bool completed = code == CURLE_OK;
  if (completed) {
    observer_->OnResponseBodyEx(status, body_, context);
  } else {
    observer_->OnResponseFailed(transfer_text, url, context);
  }
  // Only after the callback, which reads the body in place or moves it out; clearing works on a
  // moved-from vector as well.
  Reset();
  return completed;
}

// Extra header lines are used for GET alone; POST and DELETE announce a JSON body instead. The
// status and transfer_text survive the closing Reset, so the caller can still read them.
bool CoreClient::Request(uint32_t method, const std::string& url, const char* header_text, const char* body) {
  if (!handle_) return false;
  switch (method) {
    case kHttpGet:
      if (header_text) {
        // For example, "A: 1|B: 2" adds the two lines "A: 1" and "B: 2".
        for (std::string_view piece : SplitByAny(header_text, "|")) AddHeader(std::string(piece).c_str());
      }
      curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
      curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
      break;
    case kHttpPost:
    case kHttpDelete:
      if (method == kHttpDelete) {
        // A name with nothing after the colon removes the header: libcurl then does not send
        // "Expect: 100-continue" and wait for the go-ahead before a body.
        AddHeader("Expect:");
        AddHeader("Content-Type: application/json");
        // Replaces only the method word; the fields set below still make libcurl send the body as
        // it would for a POST.
        curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, "DELETE");
      } else {
        AddHeader("Content-Type: application/json");
        curl_easy_setopt(handle_, CURLOPT_POST, 1L);
        curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
      }
      if (body) {
        // libcurl keeps this pointer without copying, so the body must stay valid until Perform
        // returns.
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::char_traits<char>::length(body)));
      } else if (method == kHttpPost) {
        // Without fields a POST would read its body from standard input.
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, 0L);
      }
      break;
    default:
      break;  // a plain GET on the reset handle
  }
  first_header_ = true;
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  SetCommonOptions(url);
  const CURLcode code = Perform();
  const bool completed = code == CURLE_OK;
  if (completed) {
    // The pointer leads into body_ and holds only during the callback; an observer that needs the
    // bytes later must copy them.
    observer_->OnResponseBody(status, reinterpret_cast<const char*>(body_.data()),
                              static_cast<unsigned int>(body_.size()));
  }
  Reset();
  return completed;
}

// GCC 12 at -O2 and above warns falsely about the variant's destruction here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
RangeResult CoreClient::GetRange(const std::string& url, const std::string& ranges) {
  if (!handle_) return std::string("curl handle is destroyed");
  // Keeps OnHeaderLine from calling the observer, since a ranged GET answers through its return
  // value only.
  first_header_ = false;
  curl_easy_setopt(handle_, CURLOPT_RANGE, ranges.c_str());
  SetCommonOptions(url);
  const CURLcode code = Perform();
  // Must come before Reset, which empties the header text and body. Any completed status yields a
  // RangeResponse, even a 200 with the whole resource, so the caller has to check "status".
  RangeResult result = code != CURLE_OK ? RangeResult(transfer_text) : RangeResult(TakeRangeResponse());
  Reset();
  return result;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

RangeResponse CoreClient::TakeRangeResponse() {
  RangeResponse response;
  response.headers = ParseHeaderBlock(header_text_);
  response.body = std::move(body_);
  return response;
}

size_t CoreClient::HeaderCallback(char* data, size_t size, size_t count, void* user) {
  // The data is not NUL-terminated; its length is size * count.
  return static_cast<CoreClient*>(user)->OnHeaderLine(std::string_view(data, size * count));
}

size_t CoreClient::BodyCallback(char* data, size_t size, size_t count, void* user) {
  return static_cast<CoreClient*>(user)->OnBodyChunk(data, size * count);
}

size_t CoreClient::OnHeaderLine(std::string_view line) {
  // A transfer can bring several status lines, such as an interim 100 before the 200; the last one
  // stays in status. "HTTP/1.1 206 Partial Content" gives 206.
  if (StartsWith(line, "HTTP")) {
    auto tokens = SplitByAny(line, " \r\n");
    status = tokens.size() > 1 ? ParseUnsignedToken(tokens[1]) : 0;
  } else if (StartsWith(line, "Content-Length")) {
    auto tokens = SplitByAny(line, " \r\n");
    uint64_t announced = tokens.size() > 1 ? ParseUnsignedToken(tokens[1]) : 0;
    // An absent number, a zero or one beyond 32 bits parses as 0 and gets the default reserve.
    if (announced == 0) announced = kDefaultBodyReserve;
    // Only a hint: a size that cannot be reserved leaves the buffer to grow.
    if (announced <= kLargestReserve && announced > body_.capacity()) {
      try {
        body_.reserve(static_cast<size_t>(announced));
      } catch (const std::bad_alloc&) {
      } catch (const std::length_error&) {
      }
    }
  }
  header_text_.append(line);
  if (first_header_) {
    first_header_ = false;
    observer_->OnResponseHeader(status);
  }
  // Any count other than the full one would make libcurl abort the transfer; the same holds for
  // body chunks.
  return line.size();
}

size_t CoreClient::OnBodyChunk(const char* data, size_t size) {
  body_.insert(body_.end(), reinterpret_cast<const unsigned char*>(data),
               reinterpret_cast<const unsigned char*>(data) + size);
  return size;
}

// "HTTP/1.1 206 Partial Content", then "Content-Length: 100", gives "status" = "206" and
// "Content-Length" = "100". Empty pieces, such as the line ending the block, are skipped. Empty
// input still yields a "status" entry, with empty text.
HeaderMap ParseHeaderBlock(std::string_view header_text) {
  HeaderMap headers;
  bool first = true;
  size_t start = 0;
  while (start <= header_text.size()) {
    size_t end = header_text.find("\r\n", start);
    std::string_view piece = header_text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                     : end - start);
    if (first) {
      first = false;
      auto tokens = SplitByAny(piece, " ");
      headers.emplace("status", tokens.size() > 1 ? std::string(tokens[1]) : std::string());
    } else if (!piece.empty()) {
      auto [name, value] = SplitOnce(piece, ": ");
      headers.emplace(std::string(name), std::string(value));
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return headers;
}

uint32_t ParseUnsignedToken(std::string_view token) {
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : token) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: "4294967295" passes,
    // "4294967296" gives 0.
    if (value > 0xFFFFFFFFull) return 0;
    ++digits;
  }
  return digits == 0 ? 0 : static_cast<uint32_t>(value);
}

// ---------------------------------------------------------------------------------------

std::unique_ptr<HTTPClient> HTTPClient::Create(HTTPClientObserver* observer) {
  // Must precede the constructor, which makes the easy handle.
  InitializeCurlOnce();
  return std::unique_ptr<HTTPClient>(new HTTPClient(observer));
}

// The core only stores `this` while the client is still being built; it sends nothing before a
// transfer.
HTTPClient::HTTPClient(HTTPClientObserver* observer)
    : core_(std::make_unique<CoreClient>(this)), observer_(observer) {}

// Defined here because unique_ptr needs the complete CoreClient to delete it.
HTTPClient::~HTTPClient() = default;

bool HTTPClient::Get(const std::string& url, const char* context) { return core_->Get(url, context); }

bool HTTPClient::Request(uint32_t method, const std::string& url, const char* header_text, const char* body) {
  return core_->Request(method, url, header_text, body);
}

RangeResult HTTPClient::GetRange(const std::string& url, const std::string& ranges) {
  return core_->GetRange(url, ranges);
}

void HTTPClient::SetTimeout(const LiveU32* timeout_ms) { core_->timeout = timeout_ms; }

// Only records the request and starts nothing. The URL is kept as a string, but the other texts
// stay bare pointers, which the caller must keep alive while they are in use.
void HTTPClient::SetRequest(uint32_t method, std::string url, const char* header_text, const char* body,
                            const char* context) {
  method_ = method;
  url_ = std::move(url);
  header_text_ = header_text;
  body_ = body;
  context_ = context;
}

const std::string& HTTPClient::transfer_text() const { return core_->transfer_text; }
unsigned int HTTPClient::status() const { return core_->status; }
bool HTTPClient::valid() const { return core_->handle() != nullptr; }

void HTTPClient::OnResponseHeader(unsigned int status) {
  if (observer_) observer_->OnResponseHeader(status);
}
void HTTPClient::OnResponseBody(unsigned int status, const char* data, unsigned int size) {
  if (observer_) observer_->OnResponseBody(status, data, size);
}
void HTTPClient::OnResponseBodyEx(unsigned int status, std::vector<unsigned char>& body, const char* context) {
  if (observer_) observer_->OnResponseBodyEx(status, body, context);
}
void HTTPClient::OnResponseFailed(std::string_view error, const std::string& url, const char* context) {
  if (observer_) observer_->OnResponseFailed(error, url, context);
}

}  // namespace vesk
