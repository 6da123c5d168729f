/*
 * Drives the HTTP client against a local TLS server and checks both what the server received and
 * what the client reported. The fixture publishes the test CA through the deployment settings,
 * starts the server and ties the client to a recording observer. A transfer then passes its
 * status, body or failure to that observer, and the tests read the recorded lists afterwards. The
 * settings are shared by the whole process, so the fixture puts the defaults back after a test.
 * Header parsing is tested separately, without a server.
 */
#include "server/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/settings.h"
#include "tls_test_server.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using tls_test::TestPki;
using tls_test::TlsTestServer;

// Records every notification of one client.
class RecordingObserver : public HTTPClientObserver {
 public:
  void OnResponseHeader(unsigned int status) override { headers.push_back(status); }
  void OnResponseBody(unsigned int status, const char* data, unsigned int size) override {
    // A std::string cannot be built from a null pointer, so null data is replaced by an empty
    // literal. This relies on null data coming with size zero.
    bodies.push_back({status, std::string(data ? data : "", size)});
  }
  void OnResponseBodyEx(unsigned int status, std::vector<unsigned char>& body, const char* context) override {
    bodies.push_back({status, std::string(body.begin(), body.end())});
    contexts.push_back(context);
  }
  void OnResponseFailed(std::string_view error, const std::string& url, const char* context) override {
    failures.push_back(std::string(error) + " @ " + url);
    contexts.push_back(context);
  }
  struct Body {
    unsigned int status;
    std::string text;
  };
  std::vector<unsigned int> headers;
  std::vector<Body> bodies;
  std::vector<std::string> failures;
  // Holds the raw pointers, not copies of the text, so comparisons check that the very same
  // pointer came back. The context a test passes must therefore outlive its checks.
  std::vector<const char*> contexts;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestPki::Get().ok());
    DeploymentSettings settings;
    settings.ca_bundle = TestPki::Get().ca_file().string();
    SetDeploymentSettings(settings);
    server_ = std::make_unique<TlsTestServer>(TestPki::Get().loopback());
    ASSERT_TRUE(server_->ok());
    client_ = HTTPClient::Create(&observer_);
    ASSERT_TRUE(client_->valid());
  }
  // The client goes first, while the server and the observer it reports to still exist. Resetting
  // the settings keeps this run's CA out of later tests.
  void TearDown() override {
    client_.reset();
    server_->Stop();
    SetDeploymentSettings({});
  }

  // Declared before the client, so it is destroyed after it; the client is created with its
  // address.
  RecordingObserver observer_;
  std::unique_ptr<TlsTestServer> server_;
  std::unique_ptr<HTTPClient> client_;
};

// An error status still counts as a completed transfer: the 404 makes Get return true, its page
// arrives as a body and no failure is recorded. Failures are kept for transfers that do not
// complete.
TEST_F(HttpClientTest, GetCompletesWithVerificationOnForAnyStatus) {
  static const char kContext[] = "ctx";
  server_->SetHandler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/missing") {
      res.status = 404;
      res.set_content("no such page", "text/plain");
    } else {
      res.set_content("segment bytes", "video/mp2t");
    }
  });
  EXPECT_TRUE(client_->Get(server_->url("/a.ts"), kContext));
  EXPECT_EQ(client_->transfer_text(), "No error");
  EXPECT_TRUE(client_->Get(server_->url("/missing"), kContext));
  EXPECT_EQ(client_->transfer_text(), "No error");

  ASSERT_EQ(observer_.bodies.size(), 2u);
  EXPECT_EQ(observer_.bodies[0].status, 200u);
  EXPECT_EQ(observer_.bodies[0].text, "segment bytes");
  EXPECT_EQ(observer_.bodies[1].status, 404u);
  EXPECT_EQ(observer_.bodies[1].text, "no such page");
  // One header notification per transfer, with the status of its first line.
  EXPECT_EQ(observer_.headers, (std::vector<unsigned int>{200, 404}));
  EXPECT_EQ(observer_.contexts, (std::vector<const char*>{kContext, kContext}));
  EXPECT_TRUE(observer_.failures.empty());
}

// Changes the settings under an existing client, which shows that trust is decided at the transfer
// and not when the client is created.
TEST_F(HttpClientTest, TrustAnchorsDecideVerification) {
  // The system store does not know the run's CA: the same server is refused.
  SetDeploymentSettings({});
  EXPECT_FALSE(client_->Get(server_->url(), nullptr));
  ASSERT_EQ(observer_.failures.size(), 1u);
  EXPECT_NE(client_->transfer_text(), "No error");
  // An empty list means the handshake was refused before the server handled a request, so nothing
  // of the request leaked to an unverified peer.
  EXPECT_TRUE(server_->seen().empty());

  // A certificate of the right CA, but for another host name.
  DeploymentSettings settings;
  settings.ca_bundle = TestPki::Get().ca_file().string();
  SetDeploymentSettings(settings);
  TlsTestServer other(TestPki::Get().other_host());
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(client_->Get(other.url(), nullptr));
  ASSERT_EQ(observer_.failures.size(), 2u);
  EXPECT_NE(observer_.failures[1].find(other.url()), std::string::npos);
  EXPECT_TRUE(other.seen().empty());
  // Request must refuse the same host as Get does; otherwise a body would show up in the next
  // check.
  EXPECT_FALSE(client_->Request(kHttpGet, other.url(), nullptr, nullptr));
  EXPECT_EQ(observer_.bodies.size(), 0u);
}

// Sends five requests and then reads them back in order, so the index into seen matches the order
// of the calls. Both the method and the arguments that are dropped matter here.
TEST_F(HttpClientTest, RequestMethodsSendTheirHeadersAndBodies) {
  server_->SetHandler([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // For a POST the header argument is not sent, and the content type is set to JSON by the client
  // itself.
  EXPECT_TRUE(client_->Request(kHttpPost, server_->url("/post"), "X-Ignored: 1", "{}"));
  EXPECT_TRUE(client_->Request(kHttpPost, server_->url("/empty"), nullptr, nullptr));
  EXPECT_TRUE(client_->Request(kHttpDelete, server_->url("/peer"), nullptr, nullptr));
  // Extra headers are passed as one string with a vertical bar between them; this one must arrive
  // as two separate headers.
  EXPECT_TRUE(client_->Request(kHttpGet, server_->url("/get"), "X-One: 1|X-Two: two", nullptr));
  // A method number outside the known constants falls back to GET, and the body given with it is
  // dropped.
  EXPECT_TRUE(client_->Request(7, server_->url("/other"), nullptr, "ignored"));

  auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].Has("X-Ignored"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].Header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[2].Has("Expect"));
  EXPECT_EQ(seen[3].method, "GET");
  EXPECT_EQ(seen[3].Header("X-One"), "1");
  EXPECT_EQ(seen[3].Header("X-Two"), "two");
  EXPECT_EQ(seen[4].method, "GET");
  EXPECT_EQ(seen[4].body, "");

  ASSERT_EQ(observer_.bodies.size(), 5u);
  for (const auto& body : observer_.bodies) EXPECT_EQ(body.status, 200u);
  EXPECT_EQ(observer_.headers.size(), 5u);
}

TEST_F(HttpClientTest, GetRangeAnswersHeadersAndBodyWithoutCallbacks) {
  std::string file(1000, '\0');
  // The letters repeat every 26 bytes, so neighbouring offsets differ and a range shifted by one
  // would be noticed. Bytes 10 to 19 read klmnopqrst.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  // The server library answers the range itself.
  server_->SetHandler([&file](const httplib::Request&, httplib::Response& res) { res.set_content(file, "video/MP2T"); });
  RangeResult result = client_->GetRange(server_->url("/seg.ts"), "10-19");
  // The result holds either a response or an error text. The text is fetched only when the
  // assertion fails, which is when the variant holds it.
  ASSERT_TRUE(std::holds_alternative<RangeResponse>(result)) << std::get<std::string>(result);
  const auto& response = std::get<RangeResponse>(result);
  // The status code travels in the header map under the name status, as text.
  EXPECT_EQ(response.headers.at("status"), "206");
  EXPECT_EQ(response.headers.at("Content-Range"), "bytes 10-19/1000");
  EXPECT_EQ(response.headers.at("Content-Type"), "video/MP2T");
  EXPECT_EQ(std::string(response.body.begin(), response.body.end()), file.substr(10, 10));
  EXPECT_TRUE(observer_.headers.empty());
  EXPECT_TRUE(observer_.bodies.empty());

  // The buffer was handed out: a later transfer starts from an empty body.
  EXPECT_TRUE(client_->Get(server_->url("/seg.ts"), nullptr));
  ASSERT_EQ(observer_.bodies.size(), 1u);
  EXPECT_EQ(observer_.bodies[0].text, file);
  // The caller gives the bare range and the client adds the unit. The next check makes sure the
  // range does not stick to the handle and cut short a later Get.
  EXPECT_EQ(server_->seen()[0].Header("Range"), "bytes=10-19");
  EXPECT_FALSE(server_->seen()[1].Has("Range"));

  server_->Stop();
  RangeResult failed = client_->GetRange(server_->url("/seg.ts"), "0-1");
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_NE(std::get<std::string>(failed), "No error");
}

// The client keeps a pointer to the setting, so a new value applies without another SetTimeout
// call. The variable has to stay alive for both transfers.
TEST_F(HttpClientTest, TimeOutSettingIsReadAtEveryTransfer) {
  server_->SetHandler([this](const httplib::Request&, httplib::Response& res) {
    server_->Hold(1500ms);
    res.set_content("late", "text/plain");
  });
  LiveU32 timeout{300};
  client_->SetTimeout(&timeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_->Get(server_->url("/slow"), nullptr));
  // The limit lies below the 1500 ms the server holds its answer, so passing it proves that the
  // client gave up at its own 300 ms time-out and did not wait for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
  EXPECT_EQ(client_->transfer_text(), "Timeout was reached");
  ASSERT_EQ(observer_.failures.size(), 1u);
  EXPECT_TRUE(observer_.bodies.empty());

  timeout.store(10000);  // raised by a configuration update
  EXPECT_TRUE(client_->Get(server_->url("/slow"), nullptr));
  ASSERT_EQ(observer_.bodies.size(), 1u);
  EXPECT_EQ(observer_.bodies[0].text, "late");
}

// A null observer is allowed. The outcome can still be read from the return value and from
// status().
TEST_F(HttpClientTest, ClientWithoutObserverDropsNotifications) {
  auto silent = HTTPClient::Create(nullptr);
  EXPECT_TRUE(silent->Get(server_->url(), nullptr));
  EXPECT_TRUE(silent->Request(kHttpPost, server_->url(), nullptr, "{}"));
  EXPECT_EQ(silent->status(), 200u);
}

TEST_F(HttpClientTest, OnlyWebSchemesAreFetched) {
  EXPECT_FALSE(client_->Get("file:///etc/hostname", nullptr));
  EXPECT_FALSE(client_->Request(kHttpGet, "file:///etc/hostname", nullptr, nullptr));
  EXPECT_TRUE(observer_.bodies.empty());
}

// The status entry is present even for an empty block, with an empty value when there is no code.
// Names keep their case, and a value runs past any further colon.
TEST(HttpHeaderBlockTest, ParsesStatusAndNamedLines) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const Case kCases[] = {
      {"partial", "HTTP/1.1 206 Partial Content\r\nContent-Type: video/MP2T\r\nContent-Range: bytes 0-9/10\r\n\r\n",
       {{"status", "206"}, {"Content-Type", "video/MP2T"}, {"Content-Range", "bytes 0-9/10"}}},
      {"first name wins", "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\n", {{"status", "200"}, {"X-A", "1"}}},
      {"no code", "HTTP/1.1\r\nA: b\r\n", {{"status", ""}, {"A", "b"}}},
      {"case kept", "HTTP/2 200\r\ncontent-range: bytes 1-2/3\r\n", {{"status", "200"}, {"content-range", "bytes 1-2/3"}}},
      {"value with colon", "HTTP/1.1 200 OK\r\nLocation: https://x:1/y\r\n",
       {{"status", "200"}, {"Location", "https://x:1/y"}}},
      {"empty", "", {{"status", ""}}},
  };
  for (const Case& c : kCases) {
    HeaderMap map = ParseHeaderBlock(c.text);
    // Comparing sizes catches extra entries that the lookups below would miss, such as a second
    // X-A kept under another name.
    EXPECT_EQ(map.size(), c.expected.size()) << c.name;
    for (const auto& [name, value] : c.expected) {
      auto it = map.find(name);
      ASSERT_NE(it, map.end()) << c.name << ": " << name;
      EXPECT_EQ(it->second, value) << c.name << ": " << name;
    }
  }
}

// Leading digits are read and the rest is ignored, so 206abc gives 206. Zero stands for no number,
// a sign or overflow: 4294967295 is the largest 32-bit value and one more gives 0. A caller cannot
// tell these from a real zero.
TEST(HttpHeaderBlockTest, UnsignedTokens) {
  struct Case {
    const char* token;
    uint32_t expected;
  };
  const Case kCases[] = {{"200", 200},          {"206abc", 206}, {"abc", 0}, {"", 0},
                         {"4294967295", 4294967295u}, {"4294967296", 0}, {"-1", 0}, {"007", 7}};
  for (const Case& c : kCases) EXPECT_EQ(ParseUnsignedToken(c.token), c.expected) << c.token;
}

}  // namespace
}  // namespace vesk
