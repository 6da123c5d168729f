/*
 * Drives a ConfigService over HTTPS and checks its key exchange from the client's side. A test
 * encrypts a fresh secret with the service's RSA key, gets the server key back sealed under the
 * MD5 hex of that secret, and then opens configuration documents with the MD5 hex of the server
 * key. The fixture starts the service and holds these steps, so ExchangeKeys has to run before
 * Open. Further tests shift the reported time, turn on a wrong key, send bad secrets, script
 * faults and stop the service while an answer is pending.
 */
#include "testing/operator/config_service.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "https_client.h"
#include "testing/process.h"

namespace testsupport::imitation {
namespace {

using imitation_tests::Get;
using imitation_tests::SharedCa;
using nlohmann::json;

// Gives each test a service of its own, so documents, faults and request logs do not carry over.
// The certificate and key are shared by the whole process through SharedCa.
class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test talks to a service that
    // did not start.
    ASSERT_TRUE(service_.valid());
    ASSERT_TRUE(service_.Start({SharedCa().server().certificate, SharedCa().server().key}));
  }
  std::string Url(const std::string& path) const { return service_.base_url() + path; }
  json GetJson(const std::string& path, long expected_status = 200) {
    auto answer = Get(Url(path), SharedCa().ca_certificate());
    EXPECT_TRUE(answer.completed()) << answer.error;
    EXPECT_EQ(answer.status, expected_status) << path;
    // Parsing is told not to throw, so a body that is no JSON comes back as a discarded value. The
    // expectations above record a failure but do not stop the caller.
    return json::parse(answer.body, nullptr, false);
  }

  // The secret the engine sends: 10 random bytes, then the UTC+9 time as 14 digits.
  static std::string MakeSecret() {
    std::random_device random;
    std::string secret;
    for (int i = 0; i < 10; ++i) secret += static_cast<char>(random() & 0xFF);
    // Adding 32400 s (9 hours) and then breaking the time down as UTC gives UTC+9 digits whatever
    // the machine's time zone is: 20:00:00 UTC on the 1st is written as 05:00:00 on the 2nd.
    std::time_t t = std::time(nullptr) + 32400;
    std::tm parts{};
    gmtime_r(&t, &parts);
    // Fourteen digits and the terminating zero from strftime. The zero is not appended, so the
    // secret is 10 + 14 = 24 bytes long; its random part may itself hold zero bytes, which
    // std::string keeps.
    char stamp[15];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &parts);
    return secret + stamp;
  }

  // The server key, through the whole exchange as the engine makes it.
  std::string ExchangeKeys() {
    auto key = GetJson("/api/v1/keys/public");
    std::string secret = MakeSecret();
    auto encrypted = RsaPublicEncrypt(key["public_key"].get<std::string>(), secret);
    // ASSERT macros need a function that returns void, so each step here records its failure with
    // EXPECT and then leaves with an empty key.
    EXPECT_TRUE(encrypted);
    if (!encrypted) return {};
    auto answer = GetJson("/api/v1/keys/server?q=" + imitation_tests::UrlEscape(Base64Encode(*encrypted)));
    auto sealed = Base64Decode(answer.value("server_key", ""));
    EXPECT_TRUE(sealed);
    if (!sealed) return {};
    // The key is the MD5 digest written as 32 hex characters, not its 16 raw bytes.
    auto server_key = AesCbcDecrypt(Md5Hex(secret), *sealed);
    EXPECT_TRUE(server_key);
    return server_key.value_or("");
  }

  // Unseals one member of an answer. A missing member, text that is not base64 and a failed
  // decryption all give nullopt, so a comparison with the expected text fails in each of these
  // cases.
  std::optional<std::string> Open(const std::string& server_key, const json& answer, const char* member) {
    if (!answer.contains(member)) return std::nullopt;
    auto sealed = Base64Decode(answer[member].get<std::string>());
    if (!sealed) return std::nullopt;
    return AesCbcDecrypt(Md5Hex(server_key), *sealed);
  }

  ConfigService service_;
};

// Wall-clock time since the epoch in microseconds, the unit in which server_time is compared.
int64_t NowMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened reads as an empty string, so a missing log does not disturb the
// failure message that prints it.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // The loop variable is unsigned because a negative char would index before the table. Byte 0xe9
  // gives 14 and 9, so "e9".
  for (unsigned char c : bytes) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

// Runs a command in dir, which lets the callers pass bare file names. Only an exit with status 0
// within 60 seconds counts as success; the failure messages then print tool.log.
bool RunTool(const std::filesystem::path& dir, const std::vector<std::string>& argv) {
  auto child = ChildProcess::Start(argv, {}, dir / "tool.log", dir);
  if (!child) return false;
  auto status = child->Wait(std::chrono::seconds(60));
  return status && *status == 0;
}

// The whole exchange done with the openssl command line, independently of our own crypto.
TEST_F(ConfigServiceTest, KeyExchangeWithTheOpensslCommandLine) {
  TempDir dir("config-exchange");
  auto key = GetJson("/api/v1/keys/public");
  const std::string pem = key.value("public_key", "");
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u) << pem;  // PKCS#1, not SubjectPublicKeyInfo
  EXPECT_EQ(key.value("public_ip", ""), "127.0.0.1");
  // The tolerance of 60e6 microseconds is one minute, enough for a slow machine.
  EXPECT_NEAR(static_cast<double>(key.value("server_time", int64_t{0})), static_cast<double>(NowMicroseconds()), 60e6);

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before openssl opens it.
  std::ofstream(dir.path() / "public.pem") << pem;
  const std::string secret = MakeSecret();
  std::ofstream(dir.path() / "secret.bin", std::ios::binary) << secret;
  ASSERT_TRUE(RunTool(dir.path(), {"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", "public.pem", "-pkeyopt",
                               "rsa_padding_mode:pkcs1", "-in", "secret.bin", "-out", "secret.enc"}))
      << ReadFile(dir.path() / "tool.log");
  auto q = imitation_tests::UrlEscape(Base64Encode(ReadFile(dir.path() / "secret.enc")));
  auto answer = GetJson("/api/v1/keys/server?q=" + q);
  auto sealed = Base64Decode(answer.value("server_key", ""));
  ASSERT_TRUE(sealed && sealed->size() > 16);
  // The first 16 bytes of the sealed key are the CBC initialisation vector. It goes to openssl as
  // an option, so only the ciphertext after it is written to the file.
  std::ofstream(dir.path() / "server_key.enc", std::ios::binary) << sealed->substr(16);
  // The -K option takes hex, so the key text is hex-encoded once more: its 32 characters become 64
  // digits, which is a 256-bit key.
  ASSERT_TRUE(RunTool(dir.path(), {"openssl", "enc", "-d", "-aes-256-cbc", "-K", Hex(Md5Hex(secret)), "-iv",
                               Hex(sealed->substr(0, 16)), "-in", "server_key.enc", "-out", "server_key.txt"}))
      << ReadFile(dir.path() / "tool.log");
  EXPECT_EQ(ReadFile(dir.path() / "server_key.txt"), service_.server_key());
  ASSERT_EQ(service_.client_secrets().size(), 1u);
  EXPECT_EQ(service_.client_secrets()[0], secret);
}

TEST_F(ConfigServiceTest, DocumentsOpenWithTheNegotiatedKey) {
  // Opened documents are compared as text, so the service has to deliver the very bytes it was
  // given, not the same JSON in another layout.
  const std::string vesk = R"({"version":7,"tracker":{"request_timeout":5000}})";
  service_.SetVeskConfig(vesk);
  service_.SetServiceConfig("fennlive", R"({"hls":{"segment_delay_time":2000}})");
  service_.SetChannelConfig("fennlive", "abc", R"({"peer_manager":{"max_connection":8}})");
  const std::string server_key = ExchangeKeys();
  ASSERT_EQ(server_key, service_.server_key());

  auto config = GetJson("/api/v1/configs/vesk");
  EXPECT_EQ(Open(server_key, config, "vesk_config"), vesk);
  EXPECT_NEAR(static_cast<double>(config.value("server_time", int64_t{0})), static_cast<double>(NowMicroseconds()), 60e6);
  EXPECT_EQ(Open(server_key, GetJson("/api/v1/configs/service/fennlive"), "service_config"),
            R"({"hls":{"segment_delay_time":2000}})");
  EXPECT_EQ(Open(server_key, GetJson("/api/v1/configs/service/fennlive/channels/abc"), "channel_config"),
            R"({"peer_manager":{"max_connection":8}})");
  // An unknown service and an unknown channel of a known service are both 404. GetJson checks the
  // status, so its result can be dropped.
  GetJson("/api/v1/configs/service/yarro", 404);
  GetJson("/api/v1/configs/service/fennlive/channels/other", 404);

  // Without a document the answer carries only the time.
  service_.SetVeskConfig(std::nullopt);
  auto bare = GetJson("/api/v1/configs/vesk");
  EXPECT_FALSE(bare.contains("vesk_config"));
  EXPECT_TRUE(bare.contains("server_time"));
}

TEST_F(ConfigServiceTest, ServerTimeFollowsTheOffset) {
  service_.SetServerTimeOffset(std::chrono::hours(-1));
  const double hour = 3600e6;
  EXPECT_NEAR(static_cast<double>(GetJson("/api/v1/keys/public")["server_time"].get<int64_t>()),
              static_cast<double>(NowMicroseconds()) - hour, 60e6);
  EXPECT_NEAR(static_cast<double>(GetJson("/api/v1/configs/vesk")["server_time"].get<int64_t>()),
              static_cast<double>(NowMicroseconds()) - hour, 60e6);
  // With a fixed clock the answer can be compared exactly: 1700000000000000 + 5. The sum also
  // shows that the new offset replaces the earlier one of minus an hour and is not added to it.
  service_.SetClock([] { return int64_t{1700000000000000}; });
  service_.SetServerTimeOffset(std::chrono::microseconds(5));
  EXPECT_EQ(GetJson("/api/v1/keys/public")["server_time"].get<int64_t>(), 1700000000000005);
}

TEST_F(ConfigServiceTest, WrongKeyMakesDocumentsUnreadable) {
  service_.SetVeskConfig(R"({"version":1})");
  const std::string server_key = ExchangeKeys();
  // Turned on after the exchange, so the test holds a properly negotiated key and what fails is
  // the opening of the document.
  service_.SetWrongKey(true);
  auto opened = Open(server_key, GetJson("/api/v1/configs/vesk"), "vesk_config");
  // Either the padding check fails or the text is no JSON document.
  EXPECT_TRUE(!opened || json::parse(*opened, nullptr, false).is_discarded());
}

TEST_F(ConfigServiceTest, RefusesASecretThatDoesNotDecrypt) {
  // An empty text, one that is not base64, and valid base64 of bytes that were never encrypted
  // with the public key.
  for (const std::string& q : std::vector<std::string>{"", "not-base64!", Base64Encode("twenty-four bytes garbage")}) {
    SCOPED_TRACE(q);
    auto answer = Get(Url("/api/v1/keys/server?q=" + imitation_tests::UrlEscape(q)), SharedCa().ca_certificate());
    EXPECT_EQ(answer.status, 400);
  }
  // A refused secret must not be recorded as a client's.
  EXPECT_TRUE(service_.client_secrets().empty());
}

TEST_F(ConfigServiceTest, ScriptedFaults) {
  const auto ca = SharedCa().ca_certificate();
  Fault error;
  error.status = 500;
  error.body = "{}";
  error.count = 1;
  service_.SetFault("public_key", error);
  EXPECT_EQ(Get(Url("/api/v1/keys/public"), ca).status, 500);
  EXPECT_EQ(Get(Url("/api/v1/keys/public"), ca).status, 200);  // the fault applied once

  Fault broken;
  broken.status = 200;
  broken.body = "{not json";
  service_.SetFault("vesk_config", broken);
  EXPECT_EQ(Get(Url("/api/v1/configs/vesk"), ca).body, "{not json");

  Fault drop;
  drop.drop = true;
  service_.SetFault("vesk_config", drop);
  // Without a response there is no status to compare, so the test looks at whether the transfer
  // completed.
  EXPECT_FALSE(Get(Url("/api/v1/configs/vesk"), ca).completed());

  Fault slow;
  slow.delay = std::chrono::seconds(30);
  service_.SetFault("vesk_config", slow);
  imitation_tests::HttpRequest request;
  request.url = Url("/api/v1/configs/vesk");
  // The client gives up after 300 ms while the answer is held for 30 s. The bound of 20 s below
  // leaves a slow machine plenty of room and still proves that the delay was not sat out.
  request.timeout_ms = 300;
  auto started = std::chrono::steady_clock::now();
  auto answer = imitation_tests::Fetch(request, ca);
  EXPECT_FALSE(answer.completed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // The count spans both endpoints, as only two of the requests went to public_key; the log is
  // then filtered to those two.
  ASSERT_TRUE(service_.WaitForRequests(4, std::chrono::seconds(60)));
  auto log = service_.Requests("public_key");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 500);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].remote_addr, "127.0.0.1");
}

TEST(ConfigServiceStop, StopsWhileAnAnswerIsDelayed) {
  ConfigService service;
  ASSERT_TRUE(service.Start({SharedCa().server().certificate, SharedCa().server().key}));
  Fault slow;
  slow.delay = std::chrono::seconds(60);
  service.SetFault("public_key", slow);
  std::thread client([&] { Get(service.base_url() + "/api/v1/keys/public", SharedCa().ca_certificate()); });
  // The request is logged while its answer is still held back, so one entry means that Stop will
  // meet a pending answer.
  ASSERT_TRUE(WaitUntil([&] { return service.Requests().size() == 1; }, std::chrono::seconds(60)));
  auto started = std::chrono::steady_clock::now();
  service.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Joined only after Stop: in the other order the join would last until the client's own 20 s
  // time-out, and Stop would find nobody waiting.
  client.join();
}

}  // namespace
}  // namespace testsupport::imitation
