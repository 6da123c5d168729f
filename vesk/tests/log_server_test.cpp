// The log service client against the log service imitation over HTTPS on loopback.
#include "server/log_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/logger.h"
#include "server/settings.h"
#include "testing/operator/log_service.h"
#include "testing/process.h"
#include "testing/test_ca.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace imitation = testsupport::imitation;

// Makes a message whose only argument is the msgpack document, the argument that the client
// decodes into the record's logs.
Message Log(uint16_t id, const json& document) {
  Message message(id);
  message.to = "Log Server";
  message.Append<Bytes>(json::to_msgpack(document));
  return message;
}

// Runs a real client against an HTTPS service whose certificate comes from a CA made for the test.
// A test calls Start itself, so it can first change config_ or set a fault on the service.
class LogServerTest : public ::testing::Test {
 protected:
  // The order matters: the service needs the CA's certificate to start, its address is read once
  // it is running, and the CA bundle setting must be in place before a client connects.
  void SetUp() override {
    ca_ = testsupport::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca_);
    ASSERT_TRUE(service_.Start({ca_->server().certificate, ca_->server().key}));
    DeploymentSettings settings;
    settings.ca_bundle = ca_->ca_certificate().string();
    SetDeploymentSettings(settings);
    config_.address.Set(service_.base_url());
    config_.request_timeout.store(5000);
    // With no periodic flush, a test decides itself when queued records go out.
    config_.logging_interval.store(0);
    config_.client_id.Set("client-a");
    config_.client_ip.Set("10.1.2.3");
    config_.library_version.Set("1.2.3.4");
    // Bit 7 is clear: the detail kinds are dropped, and the two delay kinds are queued but held
    // back.
    config_.report_flag.store(1);
  }
  // The client goes first, while the service can still answer its last requests. The deployment
  // settings outlive the fixture, so they are reset for later tests. Some tests have already
  // stopped the service, so Stop is called twice there.
  void TearDown() override {
    server_.reset();
    service_.Stop();
    SetDeploymentSettings({});
  }
  // The client gets a pointer to config_, and changes that a test makes after Start, such as a new
  // report flag, take effect. The returned reference is valid until server_ is reset.
  LogServer& Start() {
    server_ = std::make_unique<LogServer>();
    EXPECT_TRUE(server_->Initialize(&config_));
    return *server_;
  }
  // The records other than "error" batches (which the log may add at any flush).
  std::vector<json> Records() const {
    std::vector<json> records;
    for (const auto& r : service_.Records()) {
      if (r.record.value("type", "") != "error") records.push_back(r.record);
    }
    return records;
  }

  // Members are destroyed in reverse order, so the client goes before the config_ it points to,
  // and the directory with the CA's files goes last.
  testsupport::TempDir dir_{"h12log"};
  std::optional<testsupport::TestCa> ca_;
  imitation::LogService service_;
  LogServerConfig config_;
  std::unique_ptr<LogServer> server_;
};

// Nothing here calls OnMessage or Flush: the line has to get from the logger into the client's
// queue, and the 200 ms interval has to send it.
TEST_F(LogServerTest, AnErrorLineReachesTheServiceInTheNextBatch) {
  config_.logging_interval.store(200);
  Start();
  VLOG_ERROR_T("h12") << "disk on fire";
  auto record = service_.WaitForRecord(
      [](const json& r) {
        // Other error lines may share the batch, so every entry is searched for the message.
        if (r.value("type", "") != "error") return false;
        for (const auto& entry : r["logs"]) {
          if (entry.value("message", "") == "disk on fire") return true;
        }
        return false;
      },
      0, 15s);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->record["level"], "error");
  EXPECT_EQ(record->record["module"], "client");
  EXPECT_EQ(record->record["client_id"], "client-a");
  EXPECT_EQ(record->record["client_ip"], "10.1.2.3");
  EXPECT_EQ(record->record["version"], "1.2.3.4");
  EXPECT_EQ(record->content_type, "application/json");
  const json& entry = record->record["logs"].back();
  EXPECT_EQ(entry["type"], "h12");
  EXPECT_EQ(entry["file"], "log_server_test.cpp");
}

// Under flag 1, ids 10 and 15 are dropped and id 2 is sent; under 255, id 10 is sent too. With the
// broken system message that makes three records out of five messages. They are read without
// waiting, as OnMessage returns after the transfer for immediate kinds.
TEST_F(LogServerTest, ImmediateKindsFollowTheReportFlag) {
  LogServer& server = Start();
  server.OnMessage(Log(10, {{"n", "dropped"}}));
  server.OnMessage(Log(15, {{"n", "unknown id"}}));
  server.OnMessage(Log(2, json::array({{{"a", 1}}, {{"b", 2}}, {{"c", 3}}})));
  config_.report_flag.store(255);
  server.OnMessage(Log(10, {{"n", "sent"}}));
  // An undecodable immediate message still yields a record, only without "logs".
  Message broken(0);
  broken.Append<Bytes>(Bytes{0xc1, 0x00});
  server.OnMessage(std::move(broken));

  const auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["type"], "content");
  EXPECT_EQ(records[0]["logs"], json::array({{{"a", 1}}, {{"b", 2}}, {{"c", 3}}}));
  EXPECT_EQ(records[1]["type"], "detail");
  EXPECT_EQ(records[1]["level"], "info");
  EXPECT_EQ(records[1]["logs"], json::array({{{"n", "sent"}}}));
  EXPECT_EQ(records[2]["type"], "system");
  EXPECT_FALSE(records[2].contains("logs"));
}

// Three messages of kind 3 make one request with two entries, as the broken one is skipped, and
// kind 7 makes a second request.
TEST_F(LogServerTest, QueuedKindsGoOutAsOneRequestPerKindPerFlush) {
  LogServer& server = Start();
  server.OnMessage(Log(3, {{"n", 1}}));
  Message broken(3);
  broken.Append<Bytes>(Bytes{0xc1});
  server.OnMessage(std::move(broken));
  server.OnMessage(Log(3, json::array({1, 2})));
  server.OnMessage(Log(7, {{"channel", "c"}, {"id", "p"}}));
  server.OnMessage(Log(12, {{"d", 1}}));  // held while bit 7 is clear
  server.Flush();
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["type"], "segment");
  EXPECT_EQ(records[0]["logs"], json::array({{{"n", 1}}, json::array({1, 2})}));
  EXPECT_EQ(records[1]["type"], "peer_connect");
  // A held kind stays in its queue across a flush and is not discarded.
  EXPECT_EQ(server.queued_count(12), 1u);

  server.Flush();  // nothing queued: nothing sent
  EXPECT_EQ(Records().size(), 2u);

  // Only bit 7 is set now, and the waiting message goes out: the flag is read at each flush, not
  // when the message is queued.
  config_.report_flag.store(0x80);
  server.Flush();
  records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["type"], "delay");
  EXPECT_EQ(server.queued_count(12), 0u);
}

TEST_F(LogServerTest, QueuesAreBoundedAndTheOldestGiveWay) {
  LogServer& server = Start();
  const size_t extra = 5;
  // Kind 13 is queued under flag 1 but not flushed, so the queue can fill up and overflow.
  for (size_t i = 0; i < LogServer::kMaxQueuedPerKind + extra; ++i) server.OnMessage(Log(13, {{"i", i}}));
  EXPECT_EQ(server.queued_count(13), LogServer::kMaxQueuedPerKind);
  EXPECT_EQ(server.dropped_count(), extra);
  config_.report_flag.store(255);
  server.Flush();
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0]["logs"].size(), LogServer::kMaxQueuedPerKind);
  // Messages 0 to 4 gave way to the last five, so the first one left is number 5.
  EXPECT_EQ(records[0]["logs"][0]["i"], extra);
}

TEST_F(LogServerTest, ASlowServiceNeverBlocksASender) {
  LogServer& server = Start();
  imitation::Fault slow;
  slow.delay = 3000ms;
  slow.count = 1;
  service_.SetFault("log", slow);
  server.OnMessage(Log(3, {{"n", 1}}));
  std::thread flusher([&] { server.Flush(); });
  // Waits until the flush is inside its delayed request; otherwise the message below could be
  // queued before the flush has begun, and the timing would prove nothing.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return service_.RequestCount("log") == 1; }, 10s));
  const auto start = std::chrono::steady_clock::now();
  server.OnMessage(Log(3, {{"n", 2}}));
  const auto took = std::chrono::steady_clock::now() - start;
  flusher.join();
  // Half of the 3000 ms delay: a sender that had to wait for the running request would take longer
  // than this.
  EXPECT_LT(took, 1500ms);
  // The running flush had already taken its batch, so the second message waits for the next one.
  EXPECT_EQ(server.queued_count(3), 1u);
}

// Posts in a row share one connection, as with a service that keeps connections open
// (the imitation lets one serve as many requests as nginx does by default).
TEST_F(LogServerTest, PostsInARowShareOneConnection) {
  LogServer& server = Start();
  for (int n = 0; n < 8; ++n) server.OnMessage(Log(2, {{"n", n}}));
  const auto requests = service_.Requests("log");
  ASSERT_EQ(requests.size(), 8u);
  // The client's port identifies its connection to the service, so equal ports mean that one
  // connection was reused.
  for (const auto& request : requests) EXPECT_EQ(request.remote_port, requests[0].remote_port);
}

// The client reads the CA bundle once: after its connection broke, a post on a new one is
// verified against the bundle as it was read, with the file gone. (That an unknown CA or
// another host's name is refused is the HTTP client's tests' part.)
TEST_F(LogServerTest, ANewConnectionIsVerifiedWithoutReadingTheBundleAgain) {
  LogServer& server = Start();
  server.OnMessage(Log(2, {{"n", 1}}));
  ASSERT_EQ(Records().size(), 1u);
  const std::filesystem::path bundle = ca_->ca_certificate();
  const std::filesystem::path aside = bundle.string() + ".aside";
  // With the file moved away, a client that read the bundle again for its new connection could not
  // verify the service.
  std::filesystem::rename(bundle, aside);
  imitation::Fault cut;
  cut.drop = true;
  cut.count = 1;
  service_.SetFault("log", cut);
  server.OnMessage(Log(2, {{"n", 2}}));  // its answer breaks off, and the connection with it
  server.OnMessage(Log(2, {{"n", 3}}));
  std::filesystem::rename(aside, bundle);
  const auto requests = service_.Requests("log");
  // Exactly three: the post that was cut off is not sent again, so its record is lost and only the
  // first and third are kept.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].remote_port, requests[0].remote_port) << "the last post needed a new connection";
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["logs"], json::array({{{"n", 3}}}));
}

TEST_F(LogServerTest, AnUnreachableServiceLosesTheBatchQuietly) {
  LogServer& server = Start();
  service_.Stop();
  server.OnMessage(Log(3, {{"n", 1}}));
  server.Flush();
  // The batch left the queue before the transfer failed and is not put back.
  EXPECT_EQ(server.queued_count(3), 0u);
  server.OnMessage(Log(2, {{"n", 1}}));  // returns after the failed transfer
}

// If a refused post were logged as an error, that record would join the next batch, be refused as
// well and so feed itself. Kind 1 is checked after both flushes for this reason.
TEST_F(LogServerTest, ARefusedBatchIsNotReportedBackToTheService) {
  imitation::Fault refuse{500, "{}"};
  refuse.count = -1;
  service_.SetFault("log", refuse);
  LogServer& server = Start();
  server.OnMessage(Log(3, {{"n", 1}}));
  server.Flush();
  EXPECT_EQ(server.queued_count(1), 0u) << "the failure must not queue an error record";
  server.Flush();
  EXPECT_EQ(server.queued_count(1), 0u);
}

// Release has to flush every kind that the flag allows, one request each, before it lets go of the
// connection.
TEST_F(LogServerTest, ReleaseSendsTheLastBatch) {
  LogServer& server = Start();  // a logging interval of 0: nothing flushes by itself
  server.OnMessage(Log(3, {{"n", 1}}));
  server.OnMessage(Log(7, {{"channel", "c"}, {"id", "p"}}));
  server.Release();
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["type"], "segment");
  EXPECT_EQ(records[0]["logs"], json::array({{{"n", 1}}}));
  EXPECT_EQ(records[1]["type"], "peer_connect");
  EXPECT_EQ(server.queued_count(3), 0u);
  EXPECT_EQ(server.queued_count(7), 0u);
}

TEST_F(LogServerTest, AServiceThatNeverAnswersHoldsTheStopForOneRequestTimeOut) {
  // Well below the 3000 ms delay, so the request runs out of time before any answer comes.
  config_.request_timeout.store(300);
  imitation::Fault silent;
  silent.delay = 3000ms;
  silent.count = -1;
  service_.SetFault("log", silent);
  LogServer& server = Start();
  server.OnMessage(Log(3, {{"n", 1}}));
  server.OnMessage(Log(7, {{"channel", "c"}, {"id", "p"}}));
  server.Release();
  EXPECT_EQ(server.queued_count(3), 0u);
  EXPECT_EQ(server.queued_count(7), 0u);
  // The first batch's request ran out of time: the service is not answering, and the
  // second kind was dropped unsent. (Stopping the service lets every request that
  // reached it finish first.)
  service_.Stop();
  // At most one, since a request that timed out early may not have reached the service. Two would
  // mean that the second kind was tried as well.
  EXPECT_LE(service_.RequestCount("log"), 1u);
}

}  // namespace
}  // namespace vesk
