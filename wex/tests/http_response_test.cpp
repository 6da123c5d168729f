/*
 * These tests feed bytes straight into the response parser, without sockets, and compare its state
 * and its sink calls with what each message should give. Most messages come from a table and are
 * replayed in several piece sizes, since a socket may split the stream anywhere. Feed() returns
 * how many bytes it used, or a negative number on failure, and the feeding loops advance by that
 * result. NotifyClosed() stands for the peer closing, which completes a body without a length and
 * fails one that still owes bytes.
 */
#include "wex/http/http_response.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using wex::http::HttpResponse;

// Keeps the body twice: joined, to compare content, and as separate pieces, to see where the
// parser divided its calls. The counters catch a callback that is missing or repeated.
struct Recorder : wex::http::ResponseSink {
  int begins = 0;
  int completes = 0;
  int status_at_begin = 0;
  std::string body;
  std::vector<std::string> pieces;
  void OnResponseBegin(const HttpResponse& r) override {
    ++begins;
    status_at_begin = r.status();
  }
  void OnResponseData(const HttpResponse&, const uint8_t* data, size_t n) override {
    body.append(reinterpret_cast<const char*>(data), n);
    pieces.emplace_back(reinterpret_cast<const char*>(data), n);
  }
  void OnResponseComplete(const HttpResponse&) override { ++completes; }
};

struct Case {
  const char* name;
  const char* method;
  std::string wire;
  bool close_after;  // the peer closes after the bytes
  // expected
  bool complete;
  // Zero means that no valid status line was read, and the status is then not compared.
  int status;
  std::string body;
  std::string error;  // empty: no failure
};

// The body column also counts for failing cases, because bytes reach the sink before the failure
// is known: a chunk of hexadecimal 10, or 16 bytes, cut after "abc" still delivers "abc". In
// "chunked with trailer" the extension after the semicolon and the trailer line are read but never
// become body.
const Case kCases[] = {
    {"fixed length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, true, 200, "hello", ""},
    {"lf only", "GET", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, true, 200, "ok", ""},
    {"chunked with trailer", "GET",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
     false, true, 200, "hello world", ""},
    {"chunk sizes in hex", "GET",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", false,
     true, 200, "abcdefghijklmnopqrstuvwxyz", ""},
    {"100 then 200", "POST",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true, 200, "ok", ""},
    {"204 completes at its header", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, true, 204, "", ""},
    {"404 with length 0", "GET", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, true, 404, "", ""},
    {"304 ignores chunked", "GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, true,
     304, "", ""},
    {"HEAD has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, true, 200, "", ""},
    {"close-delimited body", "GET", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end", true, true, 200,
     "until the end", ""},
    {"close-delimited, no close yet", "GET", "HTTP/1.0 200 OK\r\n\r\npartial", false, false, 200, "partial", ""},
    {"close before length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, false, 200,
     "short", "Connection closed unexpectedly"},
    {"close in the header", "GET", "HTTP/1.1 200 OK\r\nContent-Le", true, false, 200, "",
     "Connection closed unexpectedly"},
    {"close inside a chunk", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", true, false,
     200, "abc", "Connection closed unexpectedly"},
    {"garbage", "GET", "garbage\r\n", false, false, 0, "", "BadStatusLine (garbage)"},
    {"status out of range", "GET", "HTTP/1.1 99 Low\r\n", false, false, 0, "", "BadStatusLine (HTTP/1.1 99 Low)"},
    {"status not a number", "GET", "HTTP/1.1 2x0 OK\r\n", false, false, 0, "", "BadStatusLine (HTTP/1.1 2x0 OK)"},
    {"other protocol", "GET", "HTTP/2 200 OK\r\n", false, false, 0, "", "UnknownProtocol (HTTP/2 200 OK)"},
    {"bad chunk length", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false, 200,
     "", "BadChunkLength (zz)"},
    {"bad content length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false, false, 200, "",
     "BadContentLength (-5)"},
    {"endless line", "GET", std::string(HttpResponse::kMaxLineLength + 10, 'x'), false, false, 0, "",
     "LineTooLong"},
};

// Feeds `wire` in pieces of at most `step` bytes, as the socket might deliver it.
void FeedInSteps(HttpResponse& r, const std::string& wire, size_t step, bool close_after) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(wire.data());
  // Ends on failure or completion as well as at the end of the input. It relies on Feed() using at
  // least one byte while neither has happened; a result of 0 would repeat the same piece forever.
  for (size_t at = 0; at < wire.size() && !r.failed() && !r.completed();) {
    size_t n = std::min(step, wire.size() - at);
    long used = r.Feed(bytes + at, n);
    if (used < 0) break;
    // Moves on by what was used, not by what was offered, so unused bytes are offered again.
    at += static_cast<size_t>(used);
  }
  if (close_after && !r.failed()) r.NotifyClosed();
}

TEST(HttpResponse, Table) {
  for (const Case& c : kCases) {
    // Single bytes split every line break and chunk size, three bytes shift the splits, and the
    // last value delivers the whole message in one call. The result has to be the same for all of
    // them.
    for (size_t step : {size_t{1}, size_t{3}, size_t{2048}, c.wire.size()}) {
      Recorder rec;
      HttpResponse r(c.method, &rec);
      FeedInSteps(r, c.wire, step, c.close_after);
      std::string where = std::string(c.name) + " step " + std::to_string(step);
      EXPECT_EQ(r.completed(), c.complete) << where;
      EXPECT_EQ(rec.completes, c.complete ? 1 : 0) << where;
      EXPECT_EQ(rec.body, c.body) << where;
      if (c.status != 0) {
        EXPECT_EQ(r.status(), c.status) << where;
      }
      if (c.error.empty()) {
        EXPECT_FALSE(r.failed()) << where << ": " << r.error();
      } else {
        EXPECT_TRUE(r.failed()) << where;
        // The expected text only has to start the message, so an error may carry further detail.
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << where << ": " << r.error();
      }
    }
  }
}

TEST(HttpResponse, HeadersAreLowerCaseJoinedAndLaterOnesWin) {
  Recorder rec;
  HttpResponse r("GET", &rec);
  // The continuation line is joined with one space to give "one two", the later SET replaces Set,
  // and "Spaced" loses its leading blanks but keeps the trailing one.
  std::string wire =
      "HTTP/1.1 200 Fine Thanks\r\nX-Multi: one\r\n\t two\r\nSet: a\r\nSET: b\r\nSpaced:  \t v \r\n"
      "Connection: close\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(r.Feed(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()), static_cast<long>(wire.size()));
  EXPECT_TRUE(r.completed());
  // The version is held as major and minor digit together, so HTTP/1.1 reads as 11.
  EXPECT_EQ(r.version(), 11);
  EXPECT_EQ(r.reason(), "Fine Thanks");
  EXPECT_STREQ(r.header("x-multi"), "one two");
  EXPECT_STREQ(r.header("set"), "b");
  EXPECT_STREQ(r.header("spaced"), "v ");
  EXPECT_TRUE(r.will_close());
  EXPECT_EQ(rec.begins, 1);
}

TEST(HttpResponse, ChunksReachTheSinkAsTheyCome) {
  Recorder rec;
  HttpResponse r("GET", &rec);
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  r.Feed(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  // A single Feed() call with two chunks gives two sink calls, neither of which contains sizes or
  // line breaks.
  EXPECT_EQ(rec.pieces, (std::vector<std::string>{"abc", "de"}));
  EXPECT_TRUE(r.completed());
  // Counts body bytes only, 3 + 2, and not the chunk framing.
  EXPECT_EQ(r.bytes_read(), 5);
}

TEST(HttpResponse, StopsAtTheEndOfItsResponse) {
  // A null sink is allowed; the parser still tracks the state.
  HttpResponse r("GET", nullptr);
  std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA";
  // The five bytes of "EXTRA" are left unused, which is how a caller can tell that the peer sent
  // more than its answer.
  EXPECT_EQ(r.Feed(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()), static_cast<long>(wire.size() - 5));
  EXPECT_TRUE(r.completed());
  // A completed response takes nothing more and reports 0, not an error.
  EXPECT_EQ(r.Feed(reinterpret_cast<const uint8_t*>("x"), 1), 0);
}

TEST(HttpResponse, RandomSplitsGiveTheSameBody) {
  std::mt19937 rng(3);
  std::string body(100000, '\0');
  // Random bytes include line breaks, so the parser has to find chunk ends by length and not by
  // searching. The fixed seed makes a failing split repeatable.
  for (char& ch : body) ch = static_cast<char>(rng());
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size();) {
    size_t n = std::min<size_t>(1 + rng() % 5000, body.size() - at);
    // Ample room: the largest size, 5000, prints as "1388" plus the line break and the terminator,
    // 7 bytes.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    wire += hex + body.substr(at, n) + "\r\n";
    at += n;
  }
  wire += "0\r\n\r\n";
  Recorder rec;
  HttpResponse r("GET", &rec);
  for (size_t at = 0; at < wire.size();) {
    size_t n = std::min<size_t>(1 + rng() % 3000, wire.size() - at);
    long used = r.Feed(reinterpret_cast<const uint8_t*>(wire.data()) + at, n);
    // Nothing follows the final chunk, so each piece must be used completely.
    ASSERT_EQ(used, static_cast<long>(n));
    at += n;
  }
  EXPECT_TRUE(r.completed());
  EXPECT_EQ(rec.body, body);
}

}  // namespace
