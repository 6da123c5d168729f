/*
 * Runs the service base against a local TLS server and checks what comes back to the component
 * that asked. A message reaches TestServer through the router or Enqueue, OnMessage notes the
 * requester and id and sends the request, and the base posts the reply to an Endpoint under that
 * id. The fixture prepares certificates, a log file in a temporary directory and a server whose
 * path selects the status or delay. Messages are handled away from the test's thread, so tests
 * poll for a result instead of expecting it at once. Some tests also hold a pooled client's mutex
 * to make it look busy.
 */
#include "server/server_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/message_router.h"
#include "server/config_manager.h"
#include "server/settings.h"
#include "testing/process.h"
#include "tls_test_server.h"
#include "recording_endpoint.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;
using tls_test::TestPki;
using tls_test::TlsTestServer;

constexpr uint16_t kRequestId = 0;  // last argument: the URL; sent with SendRequest
constexpr uint16_t kGetId = 1;      // last argument: the URL; sent with SendGet

// A service client in the shape of the real ones: requests arrive as messages and go out
// through the pool; the base's convention answers them.
class TestServer : public ServerBase {
 public:
  // The base follows the pointer rather than a copied number, so a later change of the value
  // applies to the next request. The LiveU32 must outlive the service.
  explicit TestServer(const LiveU32* timeout = nullptr, std::string name = "Test Server") : ServerBase(name) {
    SetRequestTimeout(timeout);
  }
  // Release is called here, while on_message and handled still exist. In the base's destructor, a
  // virtual call would no longer reach this class's OnMessage.
  ~TestServer() override { Release(); }

  void OnMessage(Message message) override {
    // The hook runs before the URL is taken out, so it sees the message whole, and by blocking it
    // can hold up the messages behind.
    if (on_message) on_message(message);
    // The sends below are given no tag of their own, so the requester and id have to be in place
    // first for the reply to be addressed.
    set_requester(message.from);
    set_current_id(message.id);
    const std::string url = message.args.empty() ? std::string() : message.Take<std::string>();
    // Only id 1 takes the SendGet path; any other id, such as 10 to 14 in the status test, goes
    // through SendRequest.
    if (message.id == kGetId) {
      SendGet(url, nullptr);
    } else if (!SendRequest(kHttpGet, url, nullptr)) {
      VLOG_INFO << "<" << name() << "> <<   " << transfer_text();
    }
    // Counted after the send has returned, whether it succeeded or not.
    handled.fetch_add(1);
  }

  using ServerBase::CurrentTag;
  using ServerBase::pool;
  using ServerBase::set_current_id;
  using ServerBase::set_requester;
  std::function<void(const Message&)> on_message;
  std::atomic<int> handled{0};
};

// The requesting component: records what reaches its name.
class Endpoint : public test::RecordingEndpoint {
 public:
  using RecordingEndpoint::RecordingEndpoint;
  std::vector<Message> received() const { return Received(); }
  size_t count() const { return Count(); }
};

// The receiver's name is fixed, so this reaches only a TestServer that keeps its default name. An
// empty from means that nobody gets a reply.
Message Ask(std::string from, uint16_t id, std::string url) {
  Message message(id);
  message.from = std::move(from);
  message.to = "Test Server";
  message.Append<std::string>(std::move(url));
  return message;
}

class ServerBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestPki::Get().ok());
    DeploymentSettings settings;
    settings.ca_bundle = TestPki::Get().ca_file().string();
    SetDeploymentSettings(settings);
    const char* old = std::getenv("APPDATA");
    if (old) old_appdata_ = old;
    // Set before the logger starts, so that a log path built from APPDATA lies in the temporary
    // directory.
    setenv("APPDATA", dir_.path().c_str(), 1);
    Logger::GetInstance().Initialize(1, "server");
    server_ = std::make_unique<TlsTestServer>(TestPki::Get().loopback());
    ASSERT_TRUE(server_->ok());
    server_->SetHandler([this](const httplib::Request& req, httplib::Response& res) {
      // One second lies between the two time-outs of the configuration test: 300 ms expires first,
      // 5000 ms doesn't.
      if (req.path == "/slow") server_->Hold(1000ms);
      // Far past any time-out the tests set, so only the time-out can end it.
      if (req.path == "/stalled") server_->Hold(10s);
      // "/503" gives 503, while names such as "/slow" convert to 0 and are answered with 200.
      const int status = std::atoi(req.path.substr(1).c_str());
      res.status = status == 0 ? 200 : status;
      if (res.status != 204) res.set_content("body of " + req.path, "text/plain");
    });
  }
  void TearDown() override {
    // The server's handler uses this fixture, so it is stopped before anything else is taken down.
    server_->Stop();
    MessageRouter::Release();
    Logger::Release();
    // The optional tells a variable that was unset from one that was empty, and each state is
    // restored as it was.
    if (old_appdata_) {
      setenv("APPDATA", old_appdata_->c_str(), 1);
    } else {
      unsetenv("APPDATA");
    }
    SetDeploymentSettings({});
  }
  std::string LogText() {
    // The path is fetched first, because the logger instance that knows it is given up on the next
    // line.
    auto path = Logger::GetInstance().file_path();
    Logger::Release();  // flushes and closes the file
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    Logger::GetInstance().Initialize(1, "server");
    return text.str();
  }

  testsupport::TempDir dir_{"server_base"};
  std::optional<std::string> old_appdata_;
  std::unique_ptr<TlsTestServer> server_;
};

TEST_F(ServerBaseTest, RepliesFollowTheStatusConvention) {
  // Long enough for a TLS exchange on a loaded machine; the stalled path outlasts it.
  LiveU32 timeout{4000};
  TestServer service(&timeout);
  ASSERT_TRUE(service.Initialize(1));
  Endpoint channel("chan-1");
  auto router = MessageRouter::GetInstance();

  // id 10: 200 answered with the body; 11: 204 not answered; 12: 503 answered without
  // arguments; 13: 404 the same; 14: a time-out not answered; 15: 200 through SendGet,
  // which leaves the answer to the derived server (none here); then requests without a
  // requester, which answer nobody.
  struct Case {
    uint16_t id;
    std::string path;
  };
  const Case kCases[] = {{10, "/200"}, {11, "/204"}, {12, "/503"}, {13, "/404"}, {14, "/stalled"}};
  for (const Case& c : kCases) router->Post(Ask("chan-1", c.id, server_->url(c.path)));
  router->Post(Ask("", 20, server_->url("/200")));
  router->Post(Ask("", 21, server_->url("/500")));
  router->Post(Ask("chan-1", 99, server_->url("/200")));

  // The router keeps no order: wait until every request was handled and every expected
  // reply arrived.
  ASSERT_TRUE(WaitUntil([&] { return service.handled.load() == 8; }, 20s));
  ASSERT_TRUE(WaitUntil([&] {
    std::set<uint16_t> ids;
    for (const auto& m : channel.received()) ids.insert(m.id);
    return ids.count(10) && ids.count(12) && ids.count(13) && ids.count(99);
  }, 20s));
  std::map<uint16_t, std::vector<MessageValue>> replies;
  for (const auto& m : channel.received()) {
    EXPECT_EQ(m.from, "Test Server");
    // emplace refuses a key that is already there, so a second reply with the same id fails the
    // test instead of replacing the first.
    EXPECT_TRUE(replies.emplace(m.id, m.args).second) << "two replies with id " << m.id;
  }
  ASSERT_EQ(replies.size(), 4u);
  ASSERT_EQ(replies[10].size(), 1u);
  EXPECT_EQ(std::get<std::string>(replies[10][0]), "body of /200");
  EXPECT_TRUE(replies[12].empty());
  EXPECT_TRUE(replies[13].empty());
  EXPECT_EQ(replies.count(11), 0u);
  EXPECT_EQ(replies.count(14), 0u);

  // Read only after all requests were handled, since LogText shuts the logger down and starts it
  // again.
  const std::string log = LogText();
  EXPECT_NE(log.find(server_->url("/503") + " 503 Service Unavailable body of /503"), std::string::npos) << log;
  EXPECT_NE(log.find(server_->url("/500") + " 500 Internal Server Error body of /500"), std::string::npos);
  EXPECT_NE(log.find("<Test Server> <<   200 OK"), std::string::npos);
  EXPECT_NE(log.find("<Test Server> <<   Timeout was reached"), std::string::npos);
}

TEST_F(ServerBaseTest, ConfigurationUpdateOfTheTimeOutAppliesToTheNextRequest) {
  ConfigManager config;
  DeploymentSettings deployment;
  config.SetDefault(deployment, HostIdentity{"client", "device", 0x1000, "1.0.0.0", dir_.path()});
  ASSERT_EQ(config.tracker.request_timeout.load(), 2000u);
  config.ApplyVeskConfig(nlohmann::json::parse(R"({"tracker": {"request_timeout": 300}})"));

  TestServer service(&config.tracker.request_timeout);
  service.Initialize(1);
  Endpoint channel("chan-1");
  auto router = MessageRouter::GetInstance();

  router->Post(Ask("chan-1", 1000 + kRequestId, server_->url("/slow")));
  ASSERT_TRUE(WaitUntil([&] { return service.handled.load() == 1; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return service.transfer_text() == "Timeout was reached"; }, 10s));

  // This update arrives while the service is running. The same path that timed out at 300 ms now
  // has 5000 ms for its one-second delay, with no new service and no second Initialize.
  config.ApplyVeskConfig(nlohmann::json::parse(R"({"tracker": {"request_timeout": 5000}})"));
  router->Post(Ask("chan-1", 2000, server_->url("/slow")));
  // A count of exactly one, with id 2000, also shows that the timed-out request was never
  // answered.
  ASSERT_TRUE(WaitUntil([&] { return channel.count() == 1; }, 15s));
  EXPECT_EQ(channel.received()[0].id, 2000);
}

TEST_F(ServerBaseTest, CallbacksSeeTheValuesRecordedForTheirTransfer) {
  TestServer service;
  service.Initialize(1);
  Endpoint channel("chan-1");
  // The pool has just one client, so holding its mutex makes the send below wait.
  std::unique_lock held(service.pool()[0]->mutex());
  // Sent while the client is busy; the server's fields change before it runs.
  auto sent = std::async(std::launch::async, [&] {
    return service.SendRequest(kHttpGet, server_->url("/200"), nullptr, RequestTag{"chan-1", 4, {}});
  });
  // Still waiting after 50 ms proves that the fields are changed before the transfer can run.
  ASSERT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  service.set_requester("");
  service.set_current_id(7);
  held.unlock();
  EXPECT_TRUE(sent.get());
  ASSERT_TRUE(WaitUntil([&] { return channel.count() == 1; }, 10s));
  // The reply carries id 4 from the request's own tag, not the 7 set meanwhile.
  EXPECT_EQ(channel.received()[0].id, 4);
  EXPECT_EQ(service.CurrentTag().requester, "");
}

TEST_F(ServerBaseTest, SendGetGivesUpWhenEveryClientStaysBusy) {
  TestServer service;
  service.Initialize(2);
  std::unique_lock first(service.pool()[0]->mutex());
  std::unique_lock second(service.pool()[1]->mutex());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(service.SendGet(server_->url("/200"), nullptr));
  // SendGet keeps looking for a free client for a while before it returns false, unlike the
  // SendRequest above, which waited until its client was released.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
  EXPECT_TRUE(server_->seen().empty());
  // The first client stays locked, so this send succeeds only by moving on to the second.
  second.unlock();
  EXPECT_TRUE(service.SendGet(server_->url("/200"), nullptr));
  EXPECT_EQ(server_->seen().size(), 1u);
}

TEST_F(ServerBaseTest, InitializeOnceAndFlushDropsWhatIsQueued) {
  TestServer service;
  EXPECT_TRUE(service.Initialize(1));
  // A repeated Initialize reports success but leaves the pool as it was, with one client instead
  // of three.
  EXPECT_TRUE(service.Initialize(3));
  EXPECT_EQ(service.client_count(), 1u);

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> first_running{false};
  std::vector<uint16_t> seen;
  std::mutex seen_lock;
  service.on_message = [&](const Message& m) {
    {
      // The lock ends with this block, before the handler waits at the gate; otherwise the test
      // could not read the list meanwhile.
      std::lock_guard guard(seen_lock);
      seen.push_back(m.id);
    }
    if (m.id == 1) {
      first_running = true;
      gate.wait();
    }
  };
  service.Enqueue(Message(1));
  // Message 1 must already be in the handler. Were it still queued, Flush would drop it together
  // with 2, 3 and 4.
  ASSERT_TRUE(WaitUntil([&] { return first_running.load(); }, 5s));
  for (uint16_t id : {2, 3, 4}) service.Enqueue(Message(id));
  service.Flush();
  // Queued after the flush, so it survives, and its arrival proves that the queue still works and
  // that nothing ahead of it is left.
  service.Enqueue(Message(5));
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(seen_lock);
    return !seen.empty() && seen.back() == 5;
  }, 5s));
  std::lock_guard guard(seen_lock);
  EXPECT_EQ(seen, (std::vector<uint16_t>{1, 5}));
}

}  // namespace
}  // namespace vesk
