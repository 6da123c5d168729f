// The config service client against the config service imitation over HTTPS on loopback.
#include "server/config_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/message_handler.h"
#include "core/message_router.h"
#include "server/settings.h"
#include "testing/operator/config_service.h"
#include "testing/process.h"
#include "testing/test_ca.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace imitation = testsupport::imitation;

// A router endpoint that keeps what it receives.
class Inbox : public MessageHandler {
 public:
  // Registration happens in the constructor body, after the lock, the condition variable and the
  // deque exist, so a message delivered at once finds them ready.
  explicit Inbox(std::string name) : MessageHandler(1), name_(std::move(name)) {
    MessageRouter::GetInstance()->Register(this, name_);
  }
  // Unregistering comes first so that the router has no name left to deliver to; stopping the
  // queue then keeps OnMessage from running while this class's members are being destroyed. That
  // has to happen here, since the base destructor runs after those members are gone.
  ~Inbox() override {
    MessageRouter::GetInstance()->Unregister(name_);
    StopQueue();
  }
  void OnMessage(Message message) override {
    std::lock_guard guard(lock_);
    messages_.push_back(std::move(message));
    arrived_.notify_all();
  }
  // Hands out the oldest message, or nullopt once the timeout passes. The predicate also covers a
  // message that arrived before the call and a spurious wakeup.
  std::optional<Message> Next(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    if (!arrived_.wait_for(guard, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

 private:
  std::string name_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<Message> messages_;
};

// The texts of the ERROR lines the log handed to "Log Server": what arrives until `last`
// starts one of them (or `deadline` passes), then whatever follows within a short pause.
std::vector<std::string> ErrorTexts(Inbox& log, std::chrono::milliseconds deadline, const std::string& last = {}) {
  std::vector<std::string> texts;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Without a `last` text the pause mode is on from the start, but the first wait still uses the
  // whole deadline.
  bool seen_last = last.empty();
  auto wait = deadline;
  while (auto message = log.Next(wait)) {
    // The log record travels as msgpack bytes in the last argument; a message of another shape
    // makes std::get or the JSON lookup throw and fails the test.
    const auto& bytes = std::get<Bytes>(message->args.back());
    texts.push_back(nlohmann::json::from_msgpack(bytes)["message"].get<std::string>());
    if (!seen_last && texts.back().rfind(last, 0) == 0) seen_last = true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The floor of 200 ms keeps the wait from turning negative near the deadline. A line arriving
    // at 19.9 s of 20 s leaves 100 ms, yet the next wait is 200 ms, so the call may run slightly
    // past its deadline.
    wait = seen_last ? 200ms : std::max(left, 200ms);
  }
  return texts;
}

// rfind from position 0 can match only at the start, which makes this a prefix test. An empty list
// gives false.
bool AnyStartsWith(const std::vector<std::string>& texts, const std::string& prefix) {
  for (const auto& text : texts) {
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool AnyContains(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& text : texts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// Holds a top-level number, a nested number and a deeply nested string, so that reading 7, 4321
// and the key back shows each level was applied. The key text also serves as the marker searched
// for in log lines.
constexpr char kDocument[] =
    R"({"version":7,"tracker":{"request_timeout":4321},"fennlive":{"segment":{"encryption_key":"doc-secret-key"}}})";

class ConfigServerTest : public ::testing::Test {
 protected:
  // The settings are process-wide and must be set before Start builds the client, which needs both
  // the loopback address and the CA file that vouches for the service's certificate.
  void SetUp() override {
    ca_ = testsupport::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca_);
    ASSERT_TRUE(service_.valid());
    ASSERT_TRUE(service_.Start({ca_->server().certificate, ca_->server().key}));
    DeploymentSettings settings;
    settings.config_server_address = service_.base_url();
    settings.ca_bundle = ca_->ca_certificate().string();
    SetDeploymentSettings(settings);
  }
  // The client goes before the service it talks to, and the settings return to their defaults so
  // that the next test does not inherit this address and CA.
  void TearDown() override {
    server_.reset();
    service_.Stop();
    SetDeploymentSettings({});
  }
  // Kept out of SetUp so that a test can first prepare or stop the service and open its log inbox.
  // Initialize makes the key exchange and the first configuration fetch before it returns, so
  // tests read the results without waiting.
  ConfigServer& Start() {
    server_ = std::make_unique<ConfigServer>();
    server_->Initialize(DeployPhase::kDevelopment, "");
    return *server_;
  }

  testsupport::TempDir dir_{"h12cfg"};
  std::optional<testsupport::TestCa> ca_;
  imitation::ConfigService service_;
  std::unique_ptr<ConfigServer> server_;
};

int64_t SystemNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(ConfigServerTest, KeyExchangeAppliesTheDocumentAndTheClockFollowsTheService) {
  service_.SetVeskConfig(kDocument);
  service_.SetServerTimeOffset(-1h);
  service_.SetPublicIp("198.51.100.7");
  // Opened before Start so that the lines logged during the key exchange are also searched for
  // secrets at the end.
  Inbox log("Log Server");
  ConfigServer& server = Start();

  EXPECT_EQ(server.server_key.Get(), service_.server_key());
  ASSERT_EQ(service_.client_secrets().size(), 1u);
  EXPECT_EQ(service_.client_secrets()[0].size(), 24u);
  EXPECT_EQ(server.version.load(), 7u);
  EXPECT_EQ(server.tracker.request_timeout.load(), 4321u);
  EXPECT_EQ(server.fennlive.segment_encryption_key.Get(), "doc-secret-key");
  EXPECT_EQ(server.public_address.Get(), "198.51.100.7");
  EXPECT_EQ(server.log_server.client_ip.Get(), "198.51.100.7");
  EXPECT_EQ(server.tracker.client_ip.Get(), "198.51.100.7");
  EXPECT_EQ(server.applied_config_count(), 1u);

  // With the service one hour behind, system time minus Now() is 3600 s, or 3600e6 in
  // microseconds; the 5 s tolerance absorbs request time and a slow machine.
  const int64_t behind = SystemNowUs() - server.Now();
  EXPECT_NEAR(static_cast<double>(behind), 3600e6, 5e6);
  EXPECT_NEAR(static_cast<double>(SystemNowUs() / 1000000 - server.NowSeconds()), 3600.0, 5.0);

  // The service moves its clock: the next update follows it.
  service_.SetServerTimeOffset(2h);
  // The offset goes from -1 h to +2 h, so the sign of the difference turns and Now() leads by
  // 7200e6 microseconds. The update reuses the keys it has, which the request counts below
  // confirm.
  server.UpdateConfig();
  EXPECT_NEAR(static_cast<double>(server.Now() - SystemNowUs()), 7200e6, 5e6);
  EXPECT_EQ(service_.RequestCount("public_key"), 1u) << "keys are fetched once";
  EXPECT_EQ(service_.RequestCount("server_key"), 1u);

  for (const auto& text : ErrorTexts(log, 300ms)) {
    EXPECT_EQ(text.find("doc-secret-key"), std::string::npos) << text;
    EXPECT_EQ(text.find(service_.server_key()), std::string::npos) << text;
  }
}

TEST_F(ConfigServerTest, NoServiceMeansThreeLoggedAttemptsAndTheSystemClock) {
  // Stopped after SetUp has stored its address, so the client calls a port where nothing answers.
  service_.Stop();
  Inbox log("Log Server");
  ConfigServer& server = Start();
  const auto errors = ErrorTexts(log, 20s, "Fail to get server public key (3/3)");
  for (const char* count : {"(1/3)", "(2/3)", "(3/3)"}) {
    EXPECT_TRUE(AnyStartsWith(errors, std::string("Fail to get server public key ") + count)) << count;
  }
  // After the last attempt the client is still usable: no key, version 0 and a clock without
  // offset.
  EXPECT_TRUE(server.server_key.empty());
  EXPECT_EQ(server.version.load(), 0u);
  EXPECT_NEAR(static_cast<double>(server.Now() - SystemNowUs()), 0.0, 5e6);
}

TEST_F(ConfigServerTest, WrongKeyAppliesNothingAndLogsNoPlainText) {
  service_.SetVeskConfig(kDocument);
  service_.SetWrongKey(true);
  Inbox log("Log Server");
  ConfigServer& server = Start();
  EXPECT_TRUE(server.server_key.empty());
  EXPECT_EQ(server.version.load(), 0u);
  EXPECT_EQ(server.applied_config_count(), 0u);
  const auto errors = ErrorTexts(log, 20s, "Fail to get server key (3/3)");
  EXPECT_TRUE(AnyStartsWith(errors, "Fail to get server key (3/3)"));
  // Without a server key the client does not go on to ask for a configuration.
  EXPECT_EQ(service_.RequestCount("vesk_config"), 0u);
}

TEST_F(ConfigServerTest, BadConfigurationAnswersChangeNothing) {
  service_.SetVeskConfig(kDocument);
  ConfigServer& server = Start();
  ASSERT_EQ(server.applied_config_count(), 1u);
  // The clock is compared through its distance from system time, because both keep running while
  // the cases are tried.
  const int64_t skew_before = server.Now() - SystemNowUs();

  // `expected_error` is the start of a line that must appear besides the final "(3/3)" one, and
  // `name` tells which case failed.
  struct Case {
    const char* name;
    imitation::Fault fault;
    const char* expected_error;
  } const cases[] = {
      {"broken JSON", {200, R"({"vesk_config": "abc)"}, "JSON parsing error: "},
      {"not an object", {200, "[1,2,3]"}, "JSON parsing error: "},
      {"wrong member type", {200, R"({"vesk_config":17,"server_time":1})"}, "<Config Server> \"vesk_config\""},
      {"wrong time type", {200, R"({"server_time":"soon"})"}, "Fail to get server config (1/3)"},
      {"undecryptable", {200, R"({"vesk_config":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldY","server_time":1})"},
       "JSON parsing error: configuration document"},
      {"server error", {500, "{}"}, "Fail to get server config (1/3)"},
      {"truncated body", [] { imitation::Fault f; f.drop = true; return f; }(), "Fail to get server config (1/3)"},
  };
  for (const Case& c : cases) {
    service_.ClearFaults();
    imitation::Fault fault = c.fault;
    // A count of -1 keeps the fault in place for all three attempts of one update; if a later
    // attempt got the good document, the values below would change.
    fault.count = -1;
    service_.SetFault("vesk_config", fault);
    // A marker value: applying the good document would turn it into 4321, so a remaining 1 shows
    // that nothing was written.
    server.tracker.request_timeout.store(1);
    // A new inbox for each case keeps lines of an earlier case from satisfying this one.
    Inbox log("Log Server");
    server.UpdateConfig();
    const auto errors = ErrorTexts(log, 20s, "Fail to get server config (3/3)");
    EXPECT_TRUE(AnyStartsWith(errors, c.expected_error)) << c.name;
    EXPECT_TRUE(AnyStartsWith(errors, "Fail to get server config (3/3)")) << c.name;
    EXPECT_EQ(server.applied_config_count(), 1u) << c.name;
    EXPECT_EQ(server.tracker.request_timeout.load(), 1u) << c.name;
    EXPECT_NEAR(static_cast<double>(server.Now() - SystemNowUs() - skew_before), 0.0, 5e6) << c.name;
    EXPECT_FALSE(AnyContains(errors, "doc-secret-key")) << c.name;
  }
}

TEST_F(ConfigServerTest, ChannelAndServiceConfigurationsReachTheirRequesters) {
  service_.SetVeskConfig(kDocument);
  service_.SetChannelConfig("fennlive", "chan_1", R"({"peer_manager":{"max_connection":9}})");
  service_.SetServiceConfig("fennlive", R"({"hls":{"domain":"x"}})");
  ConfigServer& server = Start();
  // Stops here if the key exchange failed, since the encrypted documents below could not be read
  // without the key.
  ASSERT_FALSE(server.server_key.empty());
  Inbox channel("chan_1");
  Inbox other("chan_2");
  Inbox origin("FennLive Server");
  Inbox bad("a/../b");
  // Sends the request the way a channel does. The reply goes to the name in `from`, so an inbox
  // must be registered under it first.
  auto ask_channel = [](const char* from, uint8_t service) {
    Message m(ConfigServer::kGetChannelConfig);
    m.from = from;
    m.to = "Config Server";
    m.Append<uint8_t>(service);
    MessageRouter::GetInstance()->Post(std::move(m));
  };

  ask_channel("chan_1", 1);
  auto reply = channel.Next(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, ConfigServer::kGetChannelConfig);
  EXPECT_EQ(reply->from, "Config Server");
  ASSERT_EQ(reply->args.size(), 1u);
  // The requester receives the decrypted document as plain text, in a single string argument.
  EXPECT_EQ(std::get<std::string>(reply->args[0]), R"({"peer_manager":{"max_connection":9}})");
  // Service number 1 becomes "fennlive" in the path, followed by the channel name.
  EXPECT_EQ(service_.Requests("channel_config").back().path, "/api/v1/configs/service/fennlive/channels/chan_1");

  ask_channel("chan_2", 1);  // no document: 404
  reply = other.Next(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, ConfigServer::kGetChannelConfig);
  // A failed lookup is still answered, with the same id and no arguments, so a channel is not left
  // waiting.
  EXPECT_TRUE(reply->args.empty());

  service_.SetFault("channel_config", {200, R"({"other":1})"});  // 200 without "channel_config"
  ask_channel("chan_2", 1);
  reply = other.Next(10s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->args.empty());

  // Counted before the call so that equality afterwards proves no request went out. Put into the
  // path, the slashes and dots of this name would address a different resource.
  const size_t sent = service_.RequestCount("channel_config");
  ask_channel("a/../b", 1);  // refused before it is sent
  reply = bad.Next(10s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->args.empty());
  EXPECT_EQ(service_.RequestCount("channel_config"), sent);

  Message ask(ConfigServer::kGetServiceConfig);
  ask.from = "FennLive Server";
  ask.to = "Config Server";
  ask.Append<std::string>("fennlive");
  // Posted as a copy, because the same message is sent again below.
  MessageRouter::GetInstance()->Post(ask);
  reply = origin.Next(10s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->args.size(), 1u);
  EXPECT_EQ(std::get<std::string>(reply->args[0]), R"({"hls":{"domain":"x"}})");

  // A service document that does not decrypt: one ERROR line and no reply.
  Inbox log("Log Server");
  service_.SetFault("service_config", {200, R"({"service_config":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"})"});
  MessageRouter::GetInstance()->Post(ask);
  const auto errors = ErrorTexts(log, 20s, "Fail to process service config");
  EXPECT_TRUE(AnyStartsWith(errors, "Fail to process service config"));
  // Checked after the error line was seen, when the request has already been processed, so a short
  // wait is enough to show that no reply follows.
  EXPECT_FALSE(origin.Next(300ms));
}

}  // namespace
}  // namespace vesk
