/*
 * Parses one HTTP/1.x response from bytes fed in pieces of any size and reports its start, body
 * and end to an optional sink. Feed drives a state machine: in the body state it passes data
 * straight on, otherwise it gathers a line in line_ and lets HandleLine route it by state_.
 * EndOfHeader settles whether the body is chunked, counted or ended by the connection closing. In
 * the last case the caller must call NotifyClosed, as nothing in the bytes marks the end.
 */
#include "wex/http/http_response.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wex/strings.h"

namespace wex::http {
namespace {

std::string LowerCase(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

// StoreHeader strips leading blanks only, so the end of a value is trimmed here; nothing but
// blanks gives an empty string.
std::string TrimTrailing(const std::string& s) {
  size_t end = s.find_last_not_of(" \t");
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// A header value, trailing blanks aside, is `keyword` in any case.
bool HeaderValueIs(const char* value, std::string_view keyword) {
  return value != nullptr && EqualsIgnoreCase(TrimTrailing(value), keyword);
}

// A non-empty run of decimal digits and nothing else; false on overflow.
bool ParseDecimal(const std::string& text, long long max, long long& out) {
  if (text.empty()) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v is at most max before the next multiplication; with max 999,
    // "1000" fails on its fourth digit. On failure out is left untouched.
    if (v > max) return false;
  }
  out = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Far beyond any body we take, but small enough that no sum overflows.
constexpr long long kMaxBodyLength = 1LL << 48;

}  // namespace

HttpResponse::HttpResponse(std::string method, ResponseSink* sink) : sink_(sink), method_(std::move(method)) {}

// Names are stored in lower case, so an upper-case lookup finds nothing. The pointer refers into
// headers_ and goes stale when that is cleared.
const char* HttpResponse::header(const std::string& lower_case_name) const {
  auto it = headers_.find(lower_case_name);
  return it == headers_.end() ? nullptr : it->second.c_str();
}

// Returns false so that a handler can end with it directly. The format must take exactly one
// string; a message over 1023 characters is cut.
bool HttpResponse::Fail(const char* format, const std::string& detail) {
  char text[1024];
  std::snprintf(text, sizeof text, format, detail.c_str());
  error_ = text;
  failed_ = true;
  return false;
}

void HttpResponse::Complete() {
  state_ = kComplete;
  if (sink_ != nullptr) sink_->OnResponseComplete(*this);
}

// Returns how many bytes were used, or -1 once the response has failed. Bytes past the end of the
// response are not used, so the result can be less than length.
long HttpResponse::Feed(const uint8_t* data, size_t length) {
  if (failed_) return -1;
  size_t used = 0;
  while (used < length && state_ != kComplete) {
    if (state_ == kBody) {
      size_t available = length - used;
      size_t take = available;
      if (chunked_) {
        take = static_cast<size_t>(std::min<long long>(chunk_left_, static_cast<long long>(available)));
      } else if (content_length_ >= 0) {
        take = static_cast<size_t>(std::min<long long>(content_length_ - bytes_read_, static_cast<long long>(available)));
      }
      if (sink_ != nullptr && take > 0) sink_->OnResponseData(*this, data + used, take);
      used += take;
      bytes_read_ += static_cast<long long>(take);
      if (chunked_) {
        chunk_left_ -= static_cast<long long>(take);
        // The chunk's data is followed by its own line break, which kChunkEnd reads before the
        // next length line.
        if (chunk_left_ == 0) state_ = kChunkEnd;
      } else if (content_length_ >= 0 && bytes_read_ == content_length_) {
        Complete();
      }
      continue;
    }
    // Every other state reads lines; a bare "\r" is dropped.
    const uint8_t* start = data + used;
    const void* newline = std::memchr(start, '\n', length - used);
    size_t take = newline == nullptr ? length - used : static_cast<size_t>(static_cast<const uint8_t*>(newline) - start);
    for (size_t i = 0; i < take; ++i) {
      if (start[i] != '\r') line_.push_back(static_cast<char>(start[i]));
    }
    used += take;
    // Tested before the break for missing input, so a line whose end never comes cannot keep
    // growing across calls.
    if (line_.size() > kMaxLineLength) {
      Fail("LineTooLong (%s)", line_.substr(0, 64));
      return -1;
    }
    if (newline == nullptr) break;
    ++used;  // the "\n"
    if (state_ != kStatusLine) {
      header_bytes_ += line_.size() + 2;
      if (header_bytes_ > kMaxHeaderBytes) {
        Fail("HeaderTooLarge (%s)", line_.substr(0, 64));
        return -1;
      }
    }
    if (!HandleLine()) return -1;
  }
  return static_cast<long>(used);
}

bool HttpResponse::HandleLine() {
  std::string line = std::move(line_);
  // A moved-from string has unspecified content, and the next line must start empty.
  line_.clear();
  switch (state_) {
    case kStatusLine:
      return HandleStatusLine(line);
    case kHeaders:
      return HandleHeaderLine(line);
    case kChunkLength:
      return HandleChunkLength(line);
    case kChunkEnd:
      state_ = kChunkLength;
      return true;
    case kTrailers:
      if (line.empty()) Complete();
      return true;
    default:
      return true;
  }
}

bool HttpResponse::HandleStatusLine(const std::string& line) {
  size_t first = line.find(' ');
  std::string version = line.substr(0, first);
  std::string status_text;
  std::string reason;
  if (first != std::string::npos) {
    size_t second = line.find(' ', first + 1);
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so 12 - 8 - 1 = 3 characters, "404",
    // are taken. Without any space the status stays empty and is rejected below.
    status_text = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) reason = line.substr(second + 1);
  }
  long long status = 0;
  if (!ParseDecimal(status_text, 999, status) || status < 100) return Fail("BadStatusLine (%s)", line);
  if (version.rfind("HTTP/1.", 0) != 0) return Fail("UnknownProtocol (%s)", line);
  version_ = 11;
  status_ = static_cast<int>(status);
  reason_ = reason;
  headers_.clear();
  header_accumulator_.clear();
  header_bytes_ = 0;
  state_ = kHeaders;
  return true;
}

void HttpResponse::StoreHeader() {
  if (header_accumulator_.empty()) return;
  size_t colon = header_accumulator_.find(':');
  // A line without a colon names nothing; it is skipped.
  if (colon != std::string::npos) {
    std::string name = LowerCase(header_accumulator_.substr(0, colon));
    size_t value_start = header_accumulator_.find_first_not_of(" \t", colon + 1);
    // A repeated name replaces the earlier value.
    headers_[name] = value_start == std::string::npos ? std::string() : header_accumulator_.substr(value_start);
  }
  header_accumulator_.clear();
}

// A header waits in header_accumulator_ until the next line shows whether it goes on: a line
// starting with a blank is joined to it with one space, any other line stores it first.
bool HttpResponse::HandleHeaderLine(std::string& line) {
  if (line.empty()) {
    StoreHeader();
    return EndOfHeader();
  }
  if (line[0] == ' ' || line[0] == '\t') {
    size_t text = line.find_first_not_of(" \t");
    if (!header_accumulator_.empty() && text != std::string::npos) {
      header_accumulator_ += ' ';
      header_accumulator_ += line.substr(text);
    }
    return true;
  }
  StoreHeader();
  header_accumulator_ = std::move(line);
  return true;
}

bool HttpResponse::EndOfHeader() {
  if (status_ == 100) {
    // An interim answer; the real status line follows.
    state_ = kStatusLine;
    headers_.clear();
    header_bytes_ = 0;
    return true;
  }
  chunked_ = HeaderValueIs(header("transfer-encoding"), "chunked");
  content_length_ = -1;
  if (!chunked_) {
    if (const char* length = header("content-length")) {
      long long value = 0;
      if (!ParseDecimal(TrimTrailing(length), kMaxBodyLength, value)) return Fail("BadContentLength (%s)", length);
      content_length_ = value;
    }
  }
  will_close_ = HeaderValueIs(header("connection"), "close");
  // These answers have no body even if their headers announce one; waiting for it would never end.
  if (status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200) || method_ == "HEAD") {
    chunked_ = false;
    content_length_ = 0;
  }
  if (!chunked_ && content_length_ < 0) will_close_ = true;  // the body ends with the connection
  if (sink_ != nullptr) sink_->OnResponseBegin(*this);
  state_ = chunked_ ? kChunkLength : kBody;
  // With no body due, Feed may get no further bytes, so the end is reported here, after
  // OnResponseBegin.
  if (!chunked_ && content_length_ == 0) Complete();
  return true;
}

bool HttpResponse::HandleChunkLength(const std::string& line) {
  long long size = 0;
  size_t i = 0;
  for (; i < line.size() && HexDigit(line[i]) >= 0; ++i) {
    // "1A;x" gives 1, then 1 * 16 + 10 = 26, and stops at the semicolon.
    size = size * 16 + HexDigit(line[i]);
    if (size > kMaxBodyLength) return Fail("BadChunkLength (%s)", line);
  }
  // Digits, then optionally blanks and chunk extensions.
  if (i == 0 || (i < line.size() && line[i] != ';' && line[i] != ' ' && line[i] != '\t')) {
    return Fail("BadChunkLength (%s)", line);
  }
  if (size == 0) {
    state_ = kTrailers;
  } else {
    chunk_left_ = size;
    state_ = kBody;
  }
  return true;
}

// True if the response is whole. A close is a proper end just for a body with neither chunks nor a
// length; elsewhere it cut the response short and becomes the error, unless an earlier one is
// already kept.
bool HttpResponse::NotifyClosed() {
  if (state_ == kComplete) return true;
  if (!failed_ && state_ == kBody && !chunked_ && content_length_ < 0) {
    Complete();
    return true;
  }
  if (!failed_) Fail("%s", "Connection closed unexpectedly");
  return false;
}

}  // namespace wex::http
