/*
 * Sends one HTTP request at a time through libcurl and returns its reply as wide text. OpenRequest
 * splits a URL and passes the pieces to Connect, which only builds the request in memory;
 * SendRequest does the network work. A body given to SendRequest goes out in one blocking
 * transfer, while a null body with a nonzero length starts a streamed one that WriteBody feeds and
 * EndRequest finishes. ReadResponse then drains the collected reply. writing_ is true from the
 * start of a streamed send to its end and decides which of these calls are accepted.
 */
#include "host/http_client.h"

#include <curl/curl.h>
#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "wex/strings.h"

namespace {

constexpr size_t kUrlPartMax = 2084;
constexpr size_t kReadChunk = 1023;

std::mutex g_settings_mutex;
HttpSessionSettings g_settings;

}  // namespace

// Connection cache and DNS cache shared by every request of the process.
class HttpSession {
 public:
  // If the share cannot be made, share_ stays null and requests run with caches of their own.
  HttpSession() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (share_ != nullptr) {
      // Requests on different threads may use the share at once, so libcurl needs these callbacks.
      // USERDATA comes back to them as self.
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpSession::LockShare);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpSession::UnlockShare);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      // Name lookups and TLS sessions go into the share. Connections do not, so each send opens
      // its own.
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  CURLSH* share() const { return share_; }

  static HttpSession* ProcessWide() {
    // Never deleted, so no static destructor can free the share while a client still uses it at
    // exit.
    static HttpSession* session = new HttpSession();  // lives until the process exits
    return session;
  }

 private:
  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // The kind of data picks the mutex, so DNS and TLS session work do not wait for each other.
    // UnlockShare must use the same formula to release the same mutex.
    static_cast<HttpSession*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void UnlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpSession*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = 8;
  CURLSH* share_ = nullptr;
  std::mutex locks_[kLocks];
};

void SetHttpSessionSettings(const HttpSessionSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_settings = settings;
}

HttpSessionSettings GetHttpSessionSettings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  // The copy lets a send work on one consistent set while another thread replaces the settings.
  return g_settings;
}

// A streamed body runs its transfer on a multi handle: the read callback hands libcurl
// what WriteBody gave and pauses the upload while nothing is waiting.
struct Streamed {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  uint64_t length = 0;  // the body length the request declared
  uint64_t given = 0;   // bytes handed over by WriteBody so far
  std::string pending;  // given, not yet taken by libcurl
  size_t pending_offset = 0;
  // Set by FeedBody when it has nothing to hand over, cleared by WriteBody before it resumes the
  // upload.
  bool paused = false;
  // Set by Drive when the transfer ends, well or badly; result has a meaning only from then on.
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Streamed() {
    // The easy handle leaves the multi handle before either is freed. The header list goes last
    // because libcurl uses it by pointer and does not copy it.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
  bool Waiting() const { return pending_offset < pending.size(); }
};

namespace {

// The reply body as it arrives, kept up to a bound.
struct ReplyBody {
  std::string bytes;
  size_t max_bytes = 0;
};

// A body that passes the bound ends the transfer: libcurl fails it as a write error.
size_t CollectReply(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<ReplyBody*>(user);
  const size_t n = size * count;
  // Taking fewer bytes than offered is how a write callback stops a transfer. With a bound of 100
  // and 90 bytes held, a piece of 10 is kept and a piece of 11 returns 0.
  if (body->bytes.size() + n > body->max_bytes) return 0;
  body->bytes.append(data, n);
  return n;
}

}  // namespace

struct HttpClient::Request {
  std::string verb;
  std::string url;
  uint32_t flags = 0;
  ReplyBody reply;
  size_t read_offset = 0;
  bool sent = false;
  // Declared last so that it is destroyed first: the transfer's write callback holds a pointer to
  // reply.
  std::unique_ptr<Streamed> streamed;
};

HttpClient::HttpClient(HttpSession* session) : session_(session != nullptr ? session : HttpSession::ProcessWide()) {}

HttpClient::~HttpClient() { Close(); }

bool HttpClient::OpenRequest(const wchar_t* verb, const wchar_t* url, uint32_t flags) {
  // When a check here or the parsing fails, Connect is not reached and an earlier request stays
  // open.
  if (verb == nullptr || url == nullptr) return false;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  std::string narrow = wex::WideToUtf8(url);
  bool ok = curl_url_set(parsed, CURLUPART_URL, narrow.c_str(), CURLU_URLENCODE) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  char* path = nullptr;
  char* port = nullptr;
  // The first failure stops the chain and leaves the later pointers null, which curl_free accepts
  // below.
  ok = ok && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  ok = ok && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  ok = ok && curl_url_get(parsed, CURLUPART_PATH, &path, 0) == CURLUE_OK;
  // With this flag a URL that names no port yields the default of its scheme, 80 for http and 443
  // for https.
  ok = ok && curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  bool result = false;
  if (ok && std::strlen(host) <= kUrlPartMax && std::strlen(path) <= kUrlPartMax) {
    std::string_view s(scheme);
    bool secure = s == "https";
    if (secure || s == "http") {
      long port_number = std::strtol(port, nullptr, 10);
      result = Connect(verb, wex::Utf8ToWide(host).c_str(), wex::Utf8ToWide(path).c_str(),
                       static_cast<uint16_t>(port_number), secure ? (flags | INTERNET_FLAG_SECURE) : flags);
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(path);
  curl_free(port);
  curl_url_cleanup(parsed);
  return result;
}

bool HttpClient::Connect(const wchar_t* verb, const wchar_t* host, const wchar_t* path, uint16_t port,
                         uint32_t flags) {
  // The old request goes first, even if the arguments prove bad, so a failed Connect leaves no
  // request open.
  Close();
  if (verb == nullptr || host == nullptr || *host == L'\0') return false;
  std::string host_text = wex::WideToUtf8(host);
  // An IPv6 literal keeps its brackets in a URL.
  if (host_text.find(':') != std::string::npos && host_text.front() != '[') host_text = "[" + host_text + "]";
  std::string path_text = path != nullptr ? wex::WideToUtf8(path) : std::string();
  if (path_text.empty() || path_text.front() != '/') path_text.insert(path_text.begin(), '/');
  auto request = std::make_unique<Request>();
  request->verb = wex::WideToUtf8(verb);
  request->url = std::string((flags & INTERNET_FLAG_SECURE) != 0 ? "https://" : "http://") + host_text + ":" +
                 std::to_string(port) + path_text;
  request->flags = flags;
  request_ = std::move(request);
  return true;
}

namespace {

std::vector<std::string> SplitHeaderLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // CR and LF each end a line and empty stretches are dropped, so "A: 1\r\nB: 2\r\n" gives exactly
  // two lines.
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

namespace {

size_t FeedBody(char* out, size_t size, size_t count, void* user) {
  auto* streamed = static_cast<Streamed*>(user);
  // Returning 0 would tell libcurl that the body is over, so an empty buffer asks for a pause
  // instead.
  if (!streamed->Waiting()) {
    streamed->paused = true;
    return CURL_READFUNC_PAUSE;
  }
  size_t n = std::min(size * count, streamed->pending.size() - streamed->pending_offset);
  std::memcpy(out, streamed->pending.data() + streamed->pending_offset, n);
  streamed->pending_offset += n;
  // Emptying the drained buffer keeps it from growing to the size of the whole upload.
  if (!streamed->Waiting()) {
    streamed->pending.clear();
    streamed->pending_offset = 0;
  }
  return n;
}

// Runs a streamed transfer until `enough` holds or the transfer ends; false when it
// ended in failure.
template <typename Enough>
bool Drive(Streamed& streamed, Enough enough) {
  // Stopping because enough() holds counts as success, and so does a clean end. Callers that need
  // the transfer to be still running, or to be over, must look at done as well.
  while (!streamed.done && !enough()) {
    int running = 0;
    if (curl_multi_perform(streamed.multi, &running) != CURLM_OK) {
      // A failure of the multi handle itself brings no message, so the end is recorded by hand.
      streamed.done = true;
      streamed.result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(streamed.multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The multi handle holds a single transfer, so a completion message can only be about this
      // one.
      streamed.done = true;
      streamed.result = message->data.result;
    }
    // Checked again before the wait, since perform may just have met the condition and the poll
    // could add up to 100 ms.
    if (streamed.done || enough()) break;
    curl_multi_poll(streamed.multi, nullptr, 0, 100, nullptr);
  }
  return !streamed.done || streamed.result == CURLE_OK;
}

}  // namespace

bool HttpClient::SendRequest(const wchar_t* headers, int32_t headers_length, const void* body,
                             uint32_t body_length) {
  if (!request_ || writing_) return false;
  // A null body with length 500 announces 500 bytes to come through WriteBody; a null body with
  // length 0 is simply empty.
  const bool streamed = body == nullptr && body_length > 0;
  std::wstring header_text;
  if (headers != nullptr) {
    // A negative length means that the headers end at their terminator.
    header_text = headers_length < 0 ? std::wstring(headers) : std::wstring(headers, static_cast<size_t>(headers_length));
  }

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return false;
  HttpSessionSettings settings = GetHttpSessionSettings();
  curl_slist* list = nullptr;
  for (const std::string& line : SplitHeaderLines(wex::WideToUtf8(header_text))) {
    // libcurl computes the length itself from the body it is given.
    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) continue;
    // libcurl copies the text into the list, so the temporary line may go.
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Accept: */*");
  // A header without a value removes the one libcurl would add. Otherwise it may send "Expect:
  // 100-continue" with larger bodies and wait for the server's go-ahead.
  list = curl_slist_append(list, "Expect:");

  // Reset before each send, so that sending the same request again cannot show bytes of the
  // earlier reply.
  request_->reply = ReplyBody{{}, settings.max_reply_bytes};
  request_->read_offset = 0;
  request_->sent = false;
  curl_easy_setopt(easy, CURLOPT_URL, request_->url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, session_->share());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.agent_name.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which do not mix with threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_bundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_bundle.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // Covers the whole transfer, so in a streamed send the caller's time between WriteBody calls
  // counts too.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 120000L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (request_->verb != "POST" && request_->verb != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_->verb.c_str());
  }
  if (streamed) {
    // The body comes later, in parts: the read callback takes them as they are given.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The declared size becomes the Content-Length, which is why WriteBody and EndRequest hold the
    // caller to exactly that many bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_length));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &FeedBody);
  } else if (request_->verb == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the bytes; that works because this path blocks
    // until the transfer ends. A null pointer would make libcurl turn to a read callback, hence
    // the empty string.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body != nullptr ? body : "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_length));
  } else if (request_->verb != "GET" && (body != nullptr || body_length > 0)) {
    // POSTFIELDS alone would turn the request into a POST; the custom verb set above keeps the
    // method, for example PUT.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body != nullptr ? body : "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_length));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  // A declared length over the bound is refused before the body is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_reply_bytes));
  // A reply that declares no length is bounded here instead, piece by piece.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectReply);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &request_->reply);

  if (!streamed) {
    CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(list);
    // Tells that an exchange took place, not that the server agreed: a 404 reply counts as sent
    // and its body can be read.
    request_->sent = code == CURLE_OK;
    if (!request_->sent) request_->reply.bytes.clear();
    return request_->sent;
  }
  // Started, as the system's initiating send is: connected and the head on its way,
  // the transfer waiting for the first part of the body.
  auto owned = std::make_unique<Streamed>();
  Streamed* transfer = owned.get();
  transfer->length = body_length;
  transfer->easy = easy;
  // The Streamed now owns the handle and the list, so the failure returns below free both.
  transfer->headers = list;
  transfer->multi = curl_multi_init();
  curl_easy_setopt(easy, CURLOPT_READDATA, transfer);
  if (transfer->multi == nullptr || curl_multi_add_handle(transfer->multi, easy) != CURLM_OK) return false;
  request_->streamed = std::move(owned);
  // A transfer that ends before it asks for the body, even without an error, is a failed start.
  if (!Drive(*transfer, [&] { return transfer->paused; }) || transfer->done) {
    request_->streamed.reset();
    return false;
  }
  writing_ = true;
  return true;
}

bool HttpClient::WriteBody(const void* data, uint32_t length) {
  if (!writing_ || !request_ || !request_->streamed) return false;
  // given never passes length, so the subtraction below cannot wrap. With 100 bytes declared and
  // 70 given, 30 more are accepted and 31 are refused.
  Streamed& transfer = *request_->streamed;
  // More than the request declared would corrupt the exchange.
  if ((data == nullptr && length > 0) || length > transfer.length - transfer.given) return false;
  if (length == 0) return true;
  transfer.pending.append(static_cast<const char*>(data), length);
  transfer.given += length;
  if (transfer.paused) {
    // Cleared before the upload resumes, so that a new pause noted by FeedBody is not overwritten.
    transfer.paused = false;
    curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
  }
  // Returns once libcurl has taken the whole part.
  return Drive(transfer, [&] { return !transfer.Waiting(); }) && !transfer.done;
}

bool HttpClient::EndRequest() {
  if (!writing_ || !request_ || !request_->streamed) return false;
  writing_ = false;
  // Held locally so that the handles are freed on every return, while request_ keeps the reply for
  // ReadResponse. The condition passed to Drive below is never true, so it runs until the transfer
  // is over.
  std::unique_ptr<Streamed> transfer = std::move(request_->streamed);
  // A body shorter than declared cannot end the request.
  bool ok = transfer->given == transfer->length && Drive(*transfer, [] { return false; }) && transfer->done;
  request_->sent = ok;
  if (!ok) request_->reply.bytes.clear();
  return ok;
}

namespace {

std::wstring FromUtf7(const std::string& bytes) {
  iconv_t cd = iconv_open("WCHAR_T", "UTF-7");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  // One byte of UTF-7 yields at most one character, so this size is enough.
  std::wstring out(bytes.size() + 1, L'\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* dst = reinterpret_cast<char*>(out.data());
  size_t out_left = out.size() * sizeof(wchar_t);
  while (in_left > 0) {
    // iconv moves both pointers and both counts itself, so after a skipped byte the next call
    // carries on in the right place.
    if (iconv(cd, &in, &in_left, &dst, &out_left) == static_cast<size_t>(-1)) {
      if (errno == EILSEQ || errno == EINVAL) {
        ++in;  // skip what cannot be decoded, as the system converter drops it
        --in_left;
        continue;
      }
      break;
    }
  }
  iconv_close(cd);
  // out_left tells how much stayed unused. With a 4-byte wchar_t, 3 input bytes give 16 bytes of
  // room; if 8 are left, 2 characters were written.
  out.resize((out.size() * sizeof(wchar_t) - out_left) / sizeof(wchar_t));
  return out;
}

}  // namespace

void HttpClient::ReadResponse(std::wstring& out, uint32_t code_page, int32_t byte_limit) {
  // An open streamed body has to be finished first, since only then is the reply complete.
  if (writing_) EndRequest();
  std::string collected;
  size_t total = 0;
  if (request_ && request_->sent) {
    const std::string& reply = request_->reply.bytes;
    // read_offset outlasts the call, so the next one continues where this one stopped.
    while (request_->read_offset < reply.size()) {
      size_t n = std::min(kReadChunk, reply.size() - request_->read_offset);
      std::string_view chunk(reply.data() + request_->read_offset, n);
      request_->read_offset += n;
      total += n;
      // The text of a chunk stops at its first zero byte, but the whole chunk counts as read.
      collected.append(chunk.substr(0, chunk.find('\0')));
      // Checked after a full chunk, so the limit can be passed: a limit of 1500 reads 2046 bytes
      // if the reply has them. Zero or less reads all that remains.
      if (byte_limit > 0 && total >= static_cast<size_t>(byte_limit)) break;
    }
  }
  if (code_page == kCodePageUtf7) {
    out = FromUtf7(collected);
  } else {
    out = wex::Utf8ToWide(collected);
  }
}

void HttpClient::Close() {
  // A body given in full is completed and its reply awaited; one that is still short fails at once
  // without more traffic.
  if (writing_) EndRequest();
  request_.reset();
}

uint32_t HttpClient::request_flags() const { return request_ ? request_->flags : 0; }
bool HttpClient::has_request() const { return static_cast<bool>(request_); }
