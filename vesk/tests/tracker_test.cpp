// The tracker client against the tracker imitation over HTTPS on loopback.
#include "server/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/message_handler.h"
#include "core/message_router.h"
#include "server/settings.h"
#include "server/tracker_answer.h"
#include "testing/operator/tracker.h"
#include "testing/process.h"
#include "tls_test_server.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::imitation::Fault;

// An endpoint that keeps what it receives: stands in for a channel or the log service.
class Recorder : public MessageHandler {
 public:
  explicit Recorder(std::string name) : MessageHandler(1), name_(std::move(name)) {
    // Messages can arrive from here on; the members are already built when the constructor body
    // runs, so OnMessage may use them.
    MessageRouter::GetInstance()->Register(this, name_);
  }
  ~Recorder() override {
    // Unregistering first cuts off new messages; stopping the queue then ends delivery while lock_
    // and messages_ still exist.
    MessageRouter::GetInstance()->Unregister(name_);
    StopQueue();
  }
  void OnMessage(Message message) override {
    std::lock_guard guard(lock_);
    messages_.push_back(std::move(message));
  }
  std::vector<Message> Messages() const {
    std::lock_guard guard(lock_);
    // Returns a copy, so callers can go through it while more messages arrive.
    return messages_;
  }
  // The first message with `id` not seen before by this call.
  std::optional<Message> WaitFor(uint16_t id, std::chrono::milliseconds timeout = 20s) {
    std::optional<Message> found;
    testsupport::WaitUntil(
        [&] {
          // Taken anew for each look, so OnMessage can add messages between two polls.
          std::lock_guard guard(lock_);
          // messages_ only grows, so resizing keeps earlier marks and adds false for new arrivals.
          // A second wait for the same id therefore gives the next such message, and a time-out
          // gives nullopt.
          taken_.resize(messages_.size());
          for (size_t i = 0; i < messages_.size(); ++i) {
            if (messages_[i].id == id && !taken_[i]) {
              taken_[i] = true;
              found = messages_[i];
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  std::vector<uint16_t> Ids() const {
    std::vector<uint16_t> ids;
    for (const Message& m : Messages()) ids.push_back(m.id);
    return ids;
  }

 private:
  const std::string name_;
  mutable std::mutex lock_;
  std::vector<Message> messages_;
  std::vector<bool> taken_;  // by index into messages_: handed out by WaitFor
};

Message Make(uint16_t id, std::string from, std::vector<MessageValue> args) {
  Message message(id);
  message.from = std::move(from);
  message.to = "Tracker";
  message.args = std::move(args);
  return message;
}

std::string Text(const Message& message) {
  if (message.args.size() != 1) return "<" + std::to_string(message.args.size()) + " arguments>";
  // Bytes come back plain while text gets a prefix, so a comparison also shows which kind arrived:
  // answers from the tracker are bytes, failure replies are text.
  if (const auto* bytes = std::get_if<Bytes>(&message.args[0])) return std::string(bytes->begin(), bytes->end());
  if (const auto* text = std::get_if<std::string>(&message.args[0])) return "text:" + *text;
  return "<other kind>";
}

// Gives each test its own imitation, tracker, configuration and log directory. Set-up goes from
// what is depended on to what depends on it, and tear-down takes the tracker away first.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls_test::TestPki::Get().ok());
    DeploymentSettings settings;
    // Must be in place before the tracker starts, so that its HTTPS requests accept the
    // certificate issued by the test CA.
    settings.ca_bundle = tls_test::TestPki::Get().ca_file().string();
    SetDeploymentSettings(settings);
    // Saved before the change, so that TearDown can leave the temporary directory before dir_
    // removes it.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    Logger::GetInstance().Initialize(0, "tracker");
    const auto& cert = tls_test::TestPki::Get().loopback();
    ASSERT_TRUE(imitation_.Start({cert.certificate, cert.key}));
    // The address is known only once the imitation has started.
    config_.address.Set(imitation_.base_url());
    config_.request_timeout = 10000;
    config_.client_id.Set("c0ffee");
    config_.client_ip.Set("127.0.0.1");
    config_.library_version.Set("1.0.0.0");
    // The tracker gets a pointer, so config_ must outlive its use, and a later write to
    // request_timeout reaches it.
    ASSERT_TRUE(tracker_.Initialize(&config_));
  }
  void TearDown() override {
    // Released while the imitation and the logger still exist, since a request in progress may
    // need both.
    tracker_.Release();
    imitation_.Stop();
    Logger::Release();
    std::filesystem::current_path(old_cwd_);
    // These settings are global to the process and would otherwise reach the next test.
    SetDeploymentSettings({});
  }

  void Post(Message message) { MessageRouter::GetInstance()->Post(std::move(message)); }

  bool LogHas(const std::string& text) {
    // Log lines may be written after the reply has arrived, so the whole file is read again every
    // 50 ms. A text that does not appear costs the full 10 s.
    return testsupport::WaitUntil(
        [&] {
          std::ifstream in(Logger::GetInstance().file_path());
          std::stringstream all;
          all << in.rdbuf();
          return all.str().find(text) != std::string::npos;
        },
        10s, 50ms);
  }

  testsupport::TempDir dir_{"tracker"};
  std::filesystem::path old_cwd_;
  testsupport::imitation::Tracker imitation_;
  TrackerConfig config_;
  Tracker tracker_;
  // Registered when the fixture is built, before SetUp, so replies to sender "abc" find a receiver
  // from the first post.
  Recorder channel_{"abc"};
};

TEST_F(TrackerTest, RegistrationReachesTheTrackerAndThePeerListComesBack) {
  Post(Make(kRegisterPeer, "abc", {uint8_t{1}, uint16_t{11000}}));
  auto registered = channel_.WaitFor(kRegisterPeer);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->from, "Tracker");
  // The answer's body reaches the channel as bytes; as text it would read "text:{}".
  EXPECT_EQ(Text(*registered), "{}");
  auto requests = imitation_.Requests("register");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/services/fennlive/channels/abc/peers/c0ffee");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"port":11000,"version":"1.0.0.0"})");

  // Posted after the registration was answered, so the imitation already knows the peer it should
  // list.
  Post(Make(kPeerList, "abc", {uint8_t{1}}));
  auto list = channel_.WaitFor(kPeerList);
  ASSERT_TRUE(list);
  ASSERT_TRUE(std::holds_alternative<Bytes>(list->args.at(0)));
  PeerListAnswer answer = ParsePeerListAnswer(std::get<Bytes>(list->args[0]));
  ASSERT_EQ(answer.peers.size(), 1u);
  EXPECT_EQ(answer.peers[0].id, "c0ffee");
  EXPECT_EQ(answer.peers[0].public_ip, "127.0.0.1");
  EXPECT_EQ(answer.peers[0].port, 11000);
  EXPECT_TRUE(answer.problems.empty());
  EXPECT_EQ(imitation_.Requests("peers").at(0).target, "/api/v1/services/fennlive/channels/abc/peers?version=1.0.0.0");
  EXPECT_TRUE(LogHas("<Tracker>   >> kRegisterPeer\t " + imitation_.base_url() +
                     "/api/v1/services/fennlive/channels/abc/peers/c0ffee"));
  EXPECT_TRUE(LogHas("<Tracker> <<   200 OK"));
}

TEST_F(TrackerTest, RaisedTimeoutTakesEffectAtTheNextRequest) {
  // Registered under the ordinary time-out: only the peer lists below run under the short
  // one, which a loaded machine may spend before a request even reaches the tracker.
  Post(Make(kRegisterPeer, "abc", {uint8_t{1}, uint16_t{11000}}));
  ASSERT_TRUE(channel_.WaitFor(kRegisterPeer));

  // Every peer list is answered later than the short time-out allows.
  Fault slow;
  // Lies between the two time-outs used below: longer than 300 ms, well within 10000 ms.
  slow.delay = 1500ms;
  imitation_.SetFault("peers", slow);
  config_.request_timeout = 300;
  Post(Make(kPeerList, "abc", {uint8_t{1}}));
  // Waits until the first request has failed; raising the limit earlier could let that request run
  // under the new value.
  ASSERT_TRUE(LogHas("<Tracker> <<   Timeout was reached"));

  config_.request_timeout = 10000;  // as a configuration update writes it
  Post(Make(kPeerList, "abc", {uint8_t{1}}));
  auto list = channel_.WaitFor(kPeerList);
  ASSERT_TRUE(list);
  EXPECT_NE(Text(*list).find("c0ffee"), std::string::npos);
  // One lane: the answer that timed out would have come before this one; it came not at all.
  EXPECT_EQ(channel_.Ids(), (std::vector<uint16_t>{kRegisterPeer, kPeerList}));
}

TEST_F(TrackerTest, RemovalIsNotAnswered) {
  Post(Make(kRegisterPeer, "abc", {uint8_t{1}, uint16_t{11000}}));
  ASSERT_TRUE(channel_.WaitFor(kRegisterPeer));
  ASSERT_EQ(imitation_.Peers("fennlive", "abc").size(), 1u);

  Post(Make(kUnregisterPeer, "", {std::string("abc"), uint8_t{1}}));
  // There is no reply to wait for, so progress is read from the requests that the imitation has
  // seen.
  ASSERT_TRUE(imitation_.WaitForRequests(1, 20s, "unregister"));
  auto removal = imitation_.Requests("unregister").at(0);
  EXPECT_EQ(removal.method, "DELETE");
  EXPECT_EQ(removal.target, "/api/v1/services/fennlive/channels/abc/peers/c0ffee?version=1.0.0.0");
  EXPECT_FALSE(removal.HasHeader("Expect"));
  EXPECT_EQ(removal.Header("Content-Type"), "application/json");
  EXPECT_TRUE(removal.body.empty());
  EXPECT_TRUE(imitation_.Peers("fennlive", "abc").empty());

  // A removal answered 200 with a body is not answered either; even a sender is not.
  Fault ok_body;
  ok_body.status = 200;
  ok_body.body = R"({"removed":true})";
  imitation_.SetFault("unregister", ok_body);
  Post(Make(kUnregisterPeer, "", {std::string("abc"), uint8_t{1}}));
  // Serves as a marker: when its answer is in, a reply to the removal would probably show in the
  // ids too.
  Post(Make(kPeerList, "abc", {uint8_t{1}}));
  ASSERT_TRUE(channel_.WaitFor(kPeerList));
  EXPECT_TRUE(imitation_.WaitForRequests(2, 20s, "unregister"));  // the router keeps no order
  EXPECT_EQ(channel_.Ids(), (std::vector<uint16_t>{kRegisterPeer, kPeerList}));
}

TEST_F(TrackerTest, ErrorStatusesGiveTheFailureReplies) {
  // Registered before the failure is provoked, so that the error record finds its receiver.
  Recorder log_server("Log Server");
  Fault broken;
  broken.status = 500;
  broken.body = "tracker broke";
  // Used up by one request, so later peer lists are not hit by this fault.
  broken.count = 1;
  imitation_.SetFault("peers", broken);
  Post(Make(kPeerList, "abc", {uint8_t{1}}));
  auto failed = channel_.WaitFor(kPeerListFailed);
  ASSERT_TRUE(failed);
  // The transfer itself worked, so the reply carries the transport's text and neither the status
  // nor the body.
  EXPECT_EQ(Text(*failed), "text:No error");

  // The ERROR record goes to the log service with the tracker's tag and the channel.
  std::optional<json> record;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        for (const Message& m : log_server.Messages()) {
          if (m.args.empty() || !std::holds_alternative<Bytes>(m.args.back())) continue;
          // With exceptions turned off, bytes that do not decode give a discarded value, which is
          // no object and is passed over.
          json entry = json::from_msgpack(std::get<Bytes>(m.args.back()), true, false);
          if (entry.is_object() && entry.value("type", "") == "Tracker") record = entry;
        }
        return record.has_value();
      },
      20s));
  EXPECT_EQ(record->value("channel", ""), "abc");
  EXPECT_NE(record->value("message", "").find("<Tracker> <<   500 Internal Server Error tracker broke"),
            std::string::npos);

  Fault busy;
  busy.status = 503;
  busy.body = "busy";
  busy.count = 1;
  imitation_.SetFault("register", busy);
  Post(Make(kRegisterPeer, "abc", {uint8_t{1}, uint16_t{11000}}));
  auto refused = channel_.WaitFor(kRegisterPeerFailed);
  ASSERT_TRUE(refused);
  EXPECT_EQ(Text(*refused), "text:No error");

  // A failed statistic upload and a 204 peer list answer nothing.
  Fault stat_broken = broken;
  // The copy keeps the count of 1, so a single upload fails.
  imitation_.SetFault("peer_log", stat_broken);
  Fault empty;
  empty.status = 204;
  // Of the two peer lists posted below, one meets the 204 and the other gets an ordinary answer.
  empty.count = 1;
  imitation_.SetFault("peers", empty);
  // 0x80 is an empty MessagePack map, a valid record, so the upload is really sent and then fails
  // at the tracker.
  Post(Make(kPeerStatistic, "abc", {Bytes{0x80}, uint8_t{1}}));
  Post(Make(kPeerList, "abc", {uint8_t{1}}));
  Post(Make(kPeerList, "abc", {uint8_t{1}}));
  ASSERT_TRUE(channel_.WaitFor(kPeerList));
  // Two lists were requested but one kPeerList is here: neither the 204 nor the failed upload left
  // a message.
  EXPECT_EQ(channel_.Ids(), (std::vector<uint16_t>{kPeerListFailed, kRegisterPeerFailed, kPeerList}));
  // Three in total: the one answered 500, the 204 and the successful one.
  EXPECT_TRUE(imitation_.WaitForRequests(3, 20s, "peers"));  // the router keeps no order
  EXPECT_TRUE(imitation_.WaitForRequests(1, 20s, "peer_log"));
}

TEST_F(TrackerTest, BadInputGivesALogLineAndNoCrash) {
  imitation_.SetFixedPeerList("fennlive", "abc", std::string("{\"peers\":["));
  Post(Make(kPeerList, "abc", {uint8_t{1}}));
  auto broken = channel_.WaitFor(kPeerList);
  ASSERT_TRUE(broken);
  EXPECT_EQ(Text(*broken), "{\"peers\":[");  // passed on unchanged
  // The ten bytes are the cut-off text {"peers":[ set above. A parse failure is logged but does
  // not hold the answer back.
  EXPECT_TRUE(LogHas("<Tracker> peer list is not JSON (10 bytes)"));

  // The id is a number, so reading ends at peer 0 and the other wrong fields are not reached.
  imitation_.SetFixedPeerList("fennlive", "abc", std::string(R"({"peers":[{"id":5,"public_ip":[],"port":"x"}]})"));
  Post(Make(kPeerList, "abc", {uint8_t{1}}));
  ASSERT_TRUE(channel_.WaitFor(kPeerList));
  EXPECT_TRUE(LogHas("<Tracker> peer 0 has no text \"id\"; the rest is skipped"));

  // Messages that cannot be turned into a request are refused and never sent.
  Post(Make(kPeerList, "abc", {std::string("1")}));
  // A dot-dot path, a missing port and a query mark in the channel are refused with a log line,
  // whereas id 3 below is simply ignored.
  Post(Make(kPeerList, "a/../b", {uint8_t{1}}));
  Post(Make(kRegisterPeer, "abc", {uint8_t{1}}));
  Post(Make(kUnregisterPeer, "", {std::string("abc?x"), uint8_t{1}}));
  Post(Make(3, "abc", {uint8_t{1}}));
  imitation_.SetFixedPeerList("fennlive", "abc", std::nullopt);
  Post(Make(kPeerList, "abc", {uint8_t{1}}));
  ASSERT_TRUE(channel_.WaitFor(kPeerList));
  // The three peer lists that were answered; the five posts between them sent nothing.
  EXPECT_EQ(imitation_.RequestCount(), 3u);
  EXPECT_TRUE(LogHas("<Tracker> refused kPeerList: bad channel id \"a/../b\"; nothing sent"));
  EXPECT_TRUE(LogHas("<Tracker> refused kUnregisterPeer: bad channel id \"abc?x\"; nothing sent"));
  EXPECT_TRUE(LogHas("<Tracker> refused kRegisterPeer: expected service id (u8) and port (u16)"));
  // A refusal goes to the log alone: the channel gets no failure reply for it.
  EXPECT_EQ(channel_.Ids(), (std::vector<uint16_t>{kPeerList, kPeerList, kPeerList}));
}

TEST_F(TrackerTest, StatisticsArriveWithTheirRecords) {
  const Bytes packed = json::to_msgpack(json::array({{{"peer", "a"}}, {{"peer", "b"}}}));
  Post(Make(kPeerStatistic, "abc", {packed, uint8_t{1}}));
  // 0xc1 does not decode, so this upload must arrive without logs; service 7 is sent under the
  // name default.
  Post(Make(kPeerStatistic, "abc", {Bytes{0xc1}, uint8_t{7}}));
  // Both uploads must be in before the records are read, as statistics bring no reply here.
  ASSERT_TRUE(imitation_.WaitForRequests(2, 20s, "peer_log"));
  auto stats = imitation_.Statistics();
  ASSERT_EQ(stats.size(), 2u);
  // The router keeps no order between the two posts.
  if (stats[0].service != "fennlive") std::swap(stats[0], stats[1]);
  EXPECT_EQ(stats[0].service, "fennlive");
  EXPECT_EQ(stats[0].client_id, "c0ffee");
  EXPECT_EQ(stats[0].record["logs"], json::array({{{"peer", "a"}}, {{"peer", "b"}}}));
  EXPECT_EQ(stats[0].record["type"], "peer");
  EXPECT_EQ(stats[1].service, "default");
  EXPECT_FALSE(stats[1].record.contains("logs"));
  std::vector<std::string> targets;
  for (const auto& request : imitation_.Requests("peer_log")) targets.push_back(request.target);
  // Searched for instead of compared by position, because the two uploads may arrive in either
  // order.
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/v1/services/fennlive/channels/abc/peers/c0ffee/log?version=1.0.0.0"),
            targets.end());
  EXPECT_TRUE(channel_.Ids().empty());  // the imitation answers 204
}

}  // namespace
}  // namespace vesk
