/*
 * Runs one blocking HTTP exchange per call and keeps its result in the client object. Get, GetW
 * and both POST forms end in Request, which checks the arguments, builds a connection on the stack
 * and pumps it until nothing is outstanding. Meanwhile the static callbacks get the client as
 * their user pointer and store the status and the body, as text, as a heap block or in an open
 * file. A callback reports a body it cannot keep through body_failed_, which Request tests between
 * pumps. Text and byte bodies are appended to what the client holds, so Reset is what empties them
 * after a successful exchange.
 */
#include "wex/http_client.h"

#include <cstdlib>
#include <cstring>

#include "wex/file_log.h"
#include "wex/strings.h"

// The manager's build writes none of these lines.
#define HTTP_LOG(level, ...)                     \
  do {                                           \
    if (options_.write_log) WEX_LOG(level, __VA_ARGS__); \
  } while (0)
#define HTTP_LOG_OF(client, level, ...)                 \
  do {                                                  \
    if ((client)->options_.write_log) WEX_LOG(level, __VA_ARGS__); \
  } while (0)

namespace {

// "host[:port]", split at the first colon; port 80 without one.
bool SplitAddress(const char* address, std::string& host, int& port) {
  std::string text(address);
  size_t colon = text.find(':');
  host = text.substr(0, colon);
  port = 80;
  if (colon == std::string::npos) return !host.empty();
  std::string digits = text.substr(colon + 1);
  // Five digits at most keep atoi far from overflow: 99999 still converts and is then turned down
  // by the range test below. An empty port, as in "host:", fails as well.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::atoi(digits.c_str());
  return !host.empty() && port >= 1 && port <= 65535;
}

}  // namespace

CWexHTTPClient::CWexHTTPClient() : CWexHTTPClient(Options()) {}

CWexHTTPClient::CWexHTTPClient(Options options) : options_(std::move(options)) {}

CWexHTTPClient::~CWexHTTPClient() { std::free(body_); }

// free accepts null, so dropping an empty body does nothing. Clearing the pointer keeps the
// destructor and a later realloc away from the freed block.
void CWexHTTPClient::DropBody() {
  std::free(body_);
  body_ = nullptr;
  body_length_ = 0;
}

// Goes back to text mode with status 200. The output file is only forgotten here, not closed.
void CWexHTTPClient::Reset() {
  response_text_.clear();
  status_ = 200;
  DropBody();
  byte_mode_ = false;
  timeout_seconds_ = 0;
  output_file_ = nullptr;
  body_failed_ = false;
}

int CWexHTTPClient::Get(const char* address, const char* path) {
  return Request("GET", address, path, nullptr, nullptr, 0);
}

int CWexHTTPClient::GetW(const wchar_t* address, const wchar_t* path) {
  // Null is passed on as null, so that Request logs it and returns -1 and the conversion never
  // sees it.
  if (address == nullptr || path == nullptr) return Request("GET", nullptr, nullptr, nullptr, nullptr, 0);
  std::string narrow_address = WideToNarrow(address);
  std::string narrow_path = WideToNarrow(path);
  return Request("GET", narrow_address.c_str(), narrow_path.c_str(), nullptr, nullptr, 0);
}

int CWexHTTPClient::POST(const char* address, const char* path, const char* const* headers, const void* body,
                         uint32_t length) {
  return Request("POST", address, path, headers, body, length);
}

int CWexHTTPClient::POST(const char* path, const void* body, uint32_t length) {
  return Request("POST", options_.post_address.c_str(), path, nullptr, body, length);
}

// Returns 0 for status 200, -1 when the exchange or the keeping of its body failed, and otherwise
// the status itself, such as 404. Each return other than 0 first empties the text and the byte
// body, so the caller finds no partial answer there.
int CWexHTTPClient::Request(const char* method, const char* address, const char* path, const char* const* headers,
                            const void* body, uint32_t length) {
  body_failed_ = false;
  std::string host;
  int port = 80;
  if (address == nullptr || path == nullptr || !SplitAddress(address, host, port) ||
      (body == nullptr && length > 0)) {
    HTTP_LOG(kWexLogError, "error:(sock=%d)http request=%s", -1, "invalid argument");
    response_text_.clear();
    DropBody();
    return -1;
  }
  wex::http::HttpConnection::Options connection_options;
  connection_options.post_only = options_.post_only;
  connection_options.unbounded_wait_limit_ms = options_.unbounded_wait_limit_ms;
  wex::http::HttpConnection connection(host, port, connection_options);
  // Byte mode wins when an output file is set too; text is the fallback.
  wex::http::HttpConnection::DataCallback data = byte_mode_ ? &CWexHTTPClient::OnData
                                                 : output_file_ != nullptr ? &CWexHTTPClient::OnFile
                                                                           : &CWexHTTPClient::OnString;
  connection.setcallbacks(&CWexHTTPClient::OnBegin, data, &CWexHTTPClient::OnComplete, this);
  connection.SetTimeout(timeout_seconds_);

  if (connection.SendRequest(method, path, headers, static_cast<const uint8_t*>(body), length) != 0) {
    HTTP_LOG(kWexLogError, "error:(sock=%d)http request=%s", connection.socket(), connection.error());
    response_text_.clear();
    DropBody();
    return -1;
  }
  // A body that cannot be kept ends the exchange: the rest is not worth reading.
  while (connection.outstanding() && !body_failed_) {
    if (connection.pump() != 0) {
      HTTP_LOG(kWexLogError, "error:(sock=%d)http exception=%s", connection.socket(), connection.error());
      response_text_.clear();
      DropBody();
      return -1;
    }
  }
  if (body_failed_) {
    HTTP_LOG(kWexLogError, "error:(sock=%d)http exception=%s", connection.socket(), "body not kept");
    response_text_.clear();
    DropBody();
    return -1;
  }
  if (status_ == 200) return 0;
  HTTP_LOG(kWexLogError, "error:resp_code=%d,resp=%s", status_, response_text_.c_str());
  response_text_.clear();
  DropBody();
  return status_;
}

void CWexHTTPClient::OnBegin(const wex::http::HttpResponse*, void* user) {
  auto* client = static_cast<CWexHTTPClient*>(user);
  HTTP_LOG_OF(client, kWexLogDebug, "OnBegin");
}

void CWexHTTPClient::OnString(const wex::http::HttpResponse*, void* user, const uint8_t* data, int length) {
  auto* client = static_cast<CWexHTTPClient*>(user);
  HTTP_LOG_OF(client, kWexLogDebug, "OnString(%d)", length);
  if (client->body_failed_ || length <= 0) return;
  // The limit covers the whole text and not one chunk: with 900 bytes held and a limit of 1000, a
  // chunk of 100 still fits and one of 101 fails the body.
  if (client->response_text_.size() + static_cast<size_t>(length) > client->options_.max_answer_bytes) {
    client->body_failed_ = true;
    return;
  }
  client->response_text_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

void CWexHTTPClient::OnData(const wex::http::HttpResponse*, void* user, const uint8_t* data, int length) {
  auto* client = static_cast<CWexHTTPClient*>(user);
  HTTP_LOG_OF(client, kWexLogDebug, "OnData(%d)", length);
  if (client->body_failed_ || length <= 0) return;
  size_t total = static_cast<size_t>(client->body_length_) + static_cast<size_t>(length);
  // realloc acts as malloc while body_ is null. When it fails, the old block stays valid and body_
  // still points at it, so Request can free it through DropBody.
  auto* grown = total <= client->options_.max_answer_bytes
                    ? static_cast<uint8_t*>(std::realloc(client->body_, total))
                    : nullptr;
  if (grown == nullptr) {
    client->body_failed_ = true;
    return;
  }
  std::memcpy(grown + client->body_length_, data, static_cast<size_t>(length));
  client->body_ = grown;
  client->body_length_ = static_cast<uint32_t>(total);
}

void CWexHTTPClient::OnFile(const wex::http::HttpResponse*, void* user, const uint8_t* data, int length) {
  auto* client = static_cast<CWexHTTPClient*>(user);
  HTTP_LOG_OF(client, kWexLogDebug, "OnFile(%d)", length);
  if (std::fwrite(data, 1, static_cast<size_t>(length), client->output_file_) != static_cast<size_t>(length)) {
    client->body_failed_ = true;
  }
  // Only the count is kept in the client; the bytes themselves went to the file.
  client->body_length_ += static_cast<uint32_t>(length);
}

void CWexHTTPClient::OnComplete(const wex::http::HttpResponse* response, void* user) {
  auto* client = static_cast<CWexHTTPClient*>(user);
  // Request reads this after its pump loop to choose the return value.
  client->status_ = response->status();
  HTTP_LOG_OF(client, kWexLogDebug, "OnComplete(%d)", client->status_);
}
