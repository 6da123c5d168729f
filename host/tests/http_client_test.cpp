/*
 * Runs HttpClient against servers on loopback and checks what is sent, what is refused and how
 * replies are read. An exchange goes through OpenRequest, then SendRequest with the whole body, or
 * with just a length followed by WriteBody calls and EndRequest, and last ReadResponse. Three
 * kinds of server take part: an HTTPS collector that records requests, a scripted peer that
 * controls the exact bytes and their timing, and a plain server with a fixed reply. TLS trust and
 * the reply bound are session settings shared by the whole process, so tests that change them also
 * depend on their being put back.
 */
#include "host/http_client.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host_test_env.h"
#include "testing/fake_proxy.h"
#include "testing/process.h"

namespace {

using hosttest::CollectorEnvironment;

TEST(HttpClientOpen, RefusesWhatIsNoHttpUrlWithoutNetwork) {
  const wchar_t* bad[] = {L"ftp://127.0.0.1/x", L"no url at all", L"file:///etc/passwd", L""};
  for (const wchar_t* url : bad) {
    // A new client for each address, so has_request() cannot reflect an earlier iteration.
    HttpClient client;
    EXPECT_FALSE(client.OpenRequest(L"POST", url, 0)) << std::wstring(url).size();
    EXPECT_FALSE(client.has_request());
  }
  HttpClient client;
  // This address and the next are well formed and use an accepted scheme; their length alone gets
  // them refused.
  std::wstring long_host = L"https://" + std::wstring(2085, L'h') + L"/track";
  EXPECT_FALSE(client.OpenRequest(L"POST", long_host.c_str(), 0));
  std::wstring long_path = L"https://127.0.0.1/" + std::wstring(2090, L'p');
  EXPECT_FALSE(client.OpenRequest(L"POST", long_path.c_str(), 0));
}

TEST(HttpClientOpen, HttpsAddsTheSecureFlagAndHttpDoesNot) {
  HttpClient client;
  // No server is started here: opening succeeds without a peer, as the connection is left to
  // SendRequest.
  ASSERT_TRUE(client.OpenRequest(L"POST", L"https://127.0.0.1:1/track", INTERNET_FLAG_RELOAD));
  EXPECT_EQ(client.request_flags(), INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE);
  ASSERT_TRUE(client.OpenRequest(L"POST", L"http://127.0.0.1:1/track", INTERNET_FLAG_RELOAD));
  // Opening again on the same client works the flags out afresh, so the secure flag of the HTTPS
  // request does not linger.
  EXPECT_EQ(client.request_flags(), INTERNET_FLAG_RELOAD);
  client.Close();
  // Closing twice must be harmless, and sending afterwards must fail cleanly since no request is
  // left.
  client.Close();
  EXPECT_FALSE(client.has_request());
  EXPECT_FALSE(client.SendRequest(nullptr, 0, "x", 1));
}

TEST(HttpClientExchange, PostsHeadersAndBodyOverVerifiedTls) {
  CollectorEnvironment env;
  ASSERT_TRUE(env.ok());
  HttpClient client;
  std::wstring url = L"https://127.0.0.1:" + std::to_wstring(env.collector().port()) + L"/track";
  ASSERT_TRUE(client.OpenRequest(L"POST", url.c_str(), INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE));
  std::string body = "{\"a\":1}";
  // A header length of -1 means up to the terminator. The extra line feed at the end must not
  // upset the request, and the stated Content-Length matches the 7 bytes of the body.
  ASSERT_TRUE(client.SendRequest(L"Content-Type: application/json\r\nContent-Length: 7\r\n\n", -1, body.data(), 7));
  std::wstring reply;
  client.ReadResponse(reply, kCodePageUtf8, 0);
  EXPECT_EQ(reply, L"{}");
  auto got = env.collector().Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/track");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Content-Length"), "7");
  // The test sets neither this header nor Accept; the client supplies both.
  EXPECT_EQ(got[0].Header("User-Agent"), "Orvel Olvenar");
  EXPECT_EQ(got[0].Header("Accept"), "*/*");
}

TEST(HttpClientExchange, UntrustedCertificateOrWrongHostFails) {
  CollectorEnvironment env;
  ASSERT_TRUE(env.ok());
  std::string port = std::to_string(env.collector().port());
  // Not trusting the test CA: the system store does not know it.
  SetHttpSessionSettings(HttpSessionSettings{});
  HttpClient client;
  std::wstring url = L"https://127.0.0.1:" + std::wstring(port.begin(), port.end()) + L"/track";
  ASSERT_TRUE(client.OpenRequest(L"POST", url.c_str(), 0));
  // Opening succeeded, so the certificate is judged only when the request is sent.
  EXPECT_FALSE(client.SendRequest(L"", -1, "x", 1));
  // Trusting it, but reaching the server by a name its certificate does not hold.
  auto other = env.ca().Issue("other", "other.test", "subjectAltName=DNS:other.test\n");
  ASSERT_TRUE(other);
  // A second collector whose certificate comes from the same CA but names only other.test, while
  // the client connects to 127.0.0.1.
  testsupport::HttpsCollector wrong(*other);
  ASSERT_TRUE(wrong.Start());
  HttpSessionSettings trust;
  trust.ca_bundle = env.ca().ca_certificate().string();
  // The CA is trusted again, which leaves the wrong name as the one reason for the next failure.
  SetHttpSessionSettings(trust);
  std::string wrong_port = std::to_string(wrong.port());
  std::wstring wrong_url = L"https://127.0.0.1:" + std::wstring(wrong_port.begin(), wrong_port.end()) + L"/track";
  ASSERT_TRUE(client.OpenRequest(L"POST", wrong_url.c_str(), 0));
  EXPECT_FALSE(client.SendRequest(L"", -1, "x", 1));
  // The handshake fails before the request goes out, so the server has recorded nothing.
  EXPECT_TRUE(wrong.Received().empty());
}

// A request started with a length and no body, whose body then follows in parts.
TEST(HttpClientExchange, StreamedBodyArrivesWholeOverVerifiedTls) {
  CollectorEnvironment env;
  ASSERT_TRUE(env.ok());
  HttpClient client;
  std::wstring url = L"https://127.0.0.1:" + std::to_wstring(env.collector().port()) + L"/track";
  ASSERT_TRUE(client.OpenRequest(L"POST", url.c_str(), INTERNET_FLAG_RELOAD));
  const std::string body = "{\"streamed\":[1,2,3]}";
  // A null body with a length only declares the length, here 20 bytes. The writes below supply 5,
  // 0 and 15 of them.
  ASSERT_TRUE(client.SendRequest(L"Content-Type: application/json\r\n", -1, nullptr,
                                 static_cast<uint32_t>(body.size())));
  EXPECT_TRUE(client.WriteBody(body.data(), 5));
  EXPECT_TRUE(client.WriteBody(body.data() + 5, 0));
  EXPECT_TRUE(client.WriteBody(body.data() + 5, static_cast<uint32_t>(body.size() - 5)));
  EXPECT_FALSE(client.WriteBody("x", 1));  // past the declared length
  // The refused extra byte has not spoilt the request: all the declared bytes were written, so it
  // still ends well.
  EXPECT_TRUE(client.EndRequest());
  std::wstring reply;
  client.ReadResponse(reply, kCodePageUtf8, 0);
  EXPECT_EQ(reply, L"{}");
  auto got = env.collector().Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/track");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");

  // Ended by ReadResponse when the caller does not end it.
  ASSERT_TRUE(client.OpenRequest(L"POST", url.c_str(), 0));
  ASSERT_TRUE(client.SendRequest(L"", -1, nullptr, 2));
  EXPECT_TRUE(client.WriteBody("{}", 2));
  client.ReadResponse(reply, kCodePageUtf8, 0);
  EXPECT_EQ(reply, L"{}");
  // The collector keeps earlier requests, so the count covers both exchanges of this test.
  EXPECT_EQ(env.collector().Received().size(), 2u);
}

TEST(HttpClientExchange, StreamedPartsGoOutAsTheyAreWrittenAndAShortBodyFails) {
  using S = testsupport::ScriptedPeer;
  // The peer answers only after both parts have arrived, so a client that waited for a reply after
  // the first part would get stuck.
  S server({S::ReadUntil("\r\n\r\nfirst-last"), S::Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(server.port()) + L"/up";
  HttpClient client;
  ASSERT_TRUE(client.OpenRequest(L"POST", url.c_str(), 0));
  // Ten bytes are declared: five for "first" and five for "-last".
  ASSERT_TRUE(client.SendRequest(nullptr, 0, nullptr, 10));
  ASSERT_TRUE(client.WriteBody("first", 5));
  // The server holds the first part while the second is still to come.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return server.Received().find("\r\n\r\nfirst") != std::string::npos; },
                                     std::chrono::seconds(10)))
      << server.Received();
  EXPECT_NE(server.Received().find("Content-Length: 10\r\n"), std::string::npos) << server.Received();
  ASSERT_TRUE(client.WriteBody("-last", 5));
  EXPECT_TRUE(client.EndRequest());
  std::wstring reply;
  client.ReadResponse(reply, kCodePageUtf8, 0);
  EXPECT_EQ(reply, L"ok");
  EXPECT_NE(server.Received().find("\r\n\r\nfirst-last"), std::string::npos);

  // Fewer bytes than declared cannot end the request, and nothing is read back.
  S silent({S::ReadUntil("\r\n\r\n"), S::Hold()});
  const std::wstring silent_url = L"http://127.0.0.1:" + std::to_wstring(silent.port()) + L"/up";
  ASSERT_TRUE(client.OpenRequest(L"POST", silent_url.c_str(), 0));
  ASSERT_TRUE(client.SendRequest(nullptr, 0, nullptr, 10));
  ASSERT_TRUE(client.WriteBody("short", 5));
  EXPECT_FALSE(client.EndRequest());
  client.ReadResponse(reply, kCodePageUtf8, 0);
  EXPECT_EQ(reply, L"");
  // The client was declared before the silent peer and is destroyed after it, so the unfinished
  // request is closed here while the peer still exists.
  client.Close();
}

// A plain HTTP server on loopback that answers a fixed body, for the reading rules.
class FixedReplyServer {
 public:
  // The port is bound before the thread starts, so Url() is valid as soon as the constructor
  // returns.
  explicit FixedReplyServer(std::string body) : body_(std::move(body)) {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(body_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FixedReplyServer() {
    // Stopping makes the listening call return so that the thread can be joined; destroying a
    // thread that is still joinable would end the program.
    server_.stop();
    thread_.join();
  }
  std::wstring Url() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/r"; }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Makes one GET and returns the converted body. It uses EXPECT because the ASSERT macros return
// without a value, which a function returning a string does not allow.
std::wstring Fetch(const FixedReplyServer& server, uint32_t code_page, int32_t limit) {
  HttpClient client;
  EXPECT_TRUE(client.OpenRequest(L"GET", server.Url().c_str(), 0));
  EXPECT_TRUE(client.SendRequest(nullptr, 0, nullptr, 0));
  std::wstring out;
  client.ReadResponse(out, code_page, limit);
  return out;
}

TEST(HttpClientRead, ByteLimitStopsAfterTheChunkThatReachesIt) {
  FixedReplyServer server(std::string(5000, 'x'));
  struct Case {
    int32_t limit;
    size_t expected;
  };
  // Chunks are 1023 bytes: 1500 is reached by the second chunk.
  for (Case c : {Case{1500, 2046}, Case{1023, 1023}, Case{-1, 5000}, Case{0, 5000}}) {
    // The chunk that reaches the limit is kept whole: 1500 gives 2 x 1023 = 2046 characters, while
    // 1023 is met exactly by the first chunk. Zero and -1 both mean no limit. The body is ASCII,
    // so characters and bytes count the same.
    EXPECT_EQ(Fetch(server, kCodePageUtf8, c.limit).size(), c.expected) << c.limit;
  }
}

// `body` in chunked transfer coding, 16 KiB a chunk.
std::string Chunked(const std::string& body) {
  std::string out;
  constexpr size_t kChunk = 16 * 1024;
  for (size_t at = 0; at < body.size(); at += kChunk) {
    const size_t n = std::min(kChunk, body.size() - at);
    char size[16];
    // Chunk sizes are written in hexadecimal without a prefix, so a full chunk starts with "4000".
    // A body of 65537 bytes becomes four full chunks and one of size "1".
    std::snprintf(size, sizeof(size), "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  // A chunk of size zero ends the body; without it the reader would go on waiting.
  return out + "0\r\n\r\n";
}

// A reply body past the session's bound fails the exchange, however it is framed, and
// nothing of it is kept; a declared length past it fails before any body arrives.
TEST(HttpClientRead, AReplyPastTheBoundFailsAndKeepsNothing) {
  // The Content-Length texts in the table spell out 65536 and 65537, so they have to change
  // together with this value.
  constexpr uint32_t kBound = 64 * 1024;
  // The settings apply to the whole process; they are saved here and put back at the end so that
  // the small bound does not reach other tests.
  const HttpSessionSettings saved = GetHttpSessionSettings();
  HttpSessionSettings bounded = saved;
  bounded.max_reply_bytes = kBound;
  SetHttpSessionSettings(bounded);

  using S = testsupport::ScriptedPeer;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string at_bound(kBound, 'x');
  const std::string past_bound(kBound + 1, 'x');
  struct Case {
    const char* name;
    std::vector<S::Step> answer;
    bool kept;
  };
  // Each framing is tried past the bound: a declared length, chunks, and a body that runs until
  // the connection closes. Exactly 65536 bytes still pass and one more fails.
  const Case cases[] = {
      {"length at the bound", {S::Send(ok + "Content-Length: 65536\r\n\r\n" + at_bound)}, true},
      {"chunks up to the bound", {S::Send(ok + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(at_bound))}, true},
      {"length past the bound", {S::Send(ok + "Content-Length: 65537\r\n\r\n" + past_bound)}, false},
      {"length past the bound, body held back",
       {S::Send(ok + "Content-Length: 1000000000\r\n\r\n"), S::Hold()},
       false},
      {"chunks past the bound", {S::Send(ok + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(past_bound))}, false},
      {"body to the close past the bound", {S::Send(ok + "Connection: close\r\n\r\n" + past_bound)}, false},
  };
  for (const Case& c : cases) {
    for (bool streamed : {false, true}) {
      // The peer answers once it has the end of the headers, or for a streamed request also the
      // two body bytes, so the reply cannot overtake the request.
      std::vector<S::Step> script = {S::ReadUntil(streamed ? "\r\n\r\n{}" : "\r\n\r\n")};
      script.insert(script.end(), c.answer.begin(), c.answer.end());
      S server(std::move(script));
      const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(server.port()) + L"/r";
      HttpClient client;
      ASSERT_TRUE(client.OpenRequest(streamed ? L"POST" : L"GET", url.c_str(), 0));
      bool done = false;
      if (streamed) {
        ASSERT_TRUE(client.SendRequest(nullptr, 0, nullptr, 2)) << c.name;
        ASSERT_TRUE(client.WriteBody("{}", 2)) << c.name;
        // The reply is judged by the call that completes the request: EndRequest when the body is
        // streamed, SendRequest otherwise.
        done = client.EndRequest();
      } else {
        done = client.SendRequest(nullptr, 0, nullptr, 0);
      }
      EXPECT_EQ(done, c.kept) << c.name << ", streamed " << streamed;
      std::wstring reply;
      client.ReadResponse(reply, kCodePageUtf8, 0);
      // A failed exchange must leave an empty reply, not the part that arrived before the bound
      // was passed.
      EXPECT_EQ(reply.size(), c.kept ? kBound : 0u) << c.name << ", streamed " << streamed;
    }
  }
  SetHttpSessionSettings(saved);
}

TEST(HttpClientRead, ZeroByteCutsItsChunkAndCodePagesConvert) {
  // Ten letters, the zero byte and 1012 more letters fill the first 1023-byte chunk exactly. The
  // zero drops the rest of that chunk, every "b" included, yet the next chunk is still read and
  // adds the word after it.
  std::string body = std::string(10, 'a') + '\0' + std::string(1012, 'b') + "caf\xc3\xa9";
  FixedReplyServer server(body);
  EXPECT_EQ(Fetch(server, kCodePageUtf8, 0), std::wstring(10, L'a') + L"caf\u00e9");
  EXPECT_EQ(Fetch(server, 949, 0), std::wstring(10, L'a') + L"caf\u00e9");  // the ANSI code page is UTF-8 here
  FixedReplyServer utf7("Hi Mom -+Jjo--!");
  // In UTF-7 "+Jjo-" encodes U+263A and its closing hyphen is consumed, so just the second hyphen
  // remains before the exclamation mark.
  EXPECT_EQ(Fetch(utf7, kCodePageUtf7, 0), L"Hi Mom -\u263A-!");
}

}  // namespace
