/*
 * Runs a FennLiveServer against a local HTTPS media origin and watches it from three router
 * endpoints, which take the parts of the channel, the log server and the config server. A test
 * posts a numbered request, directly or through FennLiveDownloader, and then checks the reply at
 * the channel, the requests the origin recorded and the log lines. Origin faults, such as held,
 * cut or empty answers, are set per path before the request goes out. The fixture has to install
 * the test CA and the origin's address before the server is initialized. The two tests at the end
 * call the origin check and the config parser directly, without a server.
 */
#include "server/fennlive_server.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/message_handler.h"
#include "core/message_router.h"
#include "server/fennlive_downloader.h"
#include "server/settings.h"
#include "testing/operator/media_origin.h"
#include "testing/process.h"
#include "testing/test_ca.h"
#include "recording_endpoint.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::imitation::MediaOrigin;
using testsupport::imitation::OriginFault;

class Endpoint : public test::RecordingEndpoint {
 public:
  using RecordingEndpoint::RecordingEndpoint;
  // Hides the inherited WaitFor to give it a default timeout. The count covers everything received
  // since the endpoint was created, so later waits in a test ask for the running total.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
    return RecordingEndpoint::WaitFor(count, timeout);
  }
  // The texts of the ERROR lines that reached this endpoint as "Log Server".
  std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const Message& m : Received()) {
      // A log message carries one msgpack object as its first argument; an argument of another
      // kind makes std::get throw and fails the test.
      auto entry = nlohmann::json::from_msgpack(std::get<Bytes>(m.args.at(0)));
      texts.push_back(entry["message"].get<std::string>());
    }
    return texts;
  }
  // Searches all lines received so far, not just new ones, so the part must be specific enough not
  // to match an earlier line. Matching a part leaves room for tails that vary, such as a transfer
  // error's text.
  bool WaitForLog(std::string_view part, std::chrono::milliseconds timeout = 10s) {
    return testsupport::WaitUntil(
        [&] {
          for (const auto& text : LogTexts()) {
            if (text.find(part) != std::string::npos) return true;
          }
          return false;
        },
        timeout);
  }

};

// Gives each offset a byte that depends on its position: byte 0 is 7, byte 1 is 138, byte 2 is 18
// and byte 200 is 103. As 251 is prime the pattern repeats only every 251 bytes, so a range cut at
// a slightly wrong offset does not compare equal.
std::string OriginFile() {
  std::string file(1000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131 + 7) % 251);
  return file;
}

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class FennLiveServerTest : public ::testing::Test {
 protected:
  // The order matters: the CA bundle must be set before the server makes its first connection, and
  // the origin must be started before its base URL, with the port, is put into config_.
  void SetUp() override {
    auto ca = testsupport::TestCa::Create(dir_.path());
    ASSERT_TRUE(ca);
    DeploymentSettings settings;
    settings.ca_bundle = ca->ca_certificate().string();
    SetDeploymentSettings(settings);
    ASSERT_TRUE(origin_.Start({ca->server().certificate, ca->server().key}));
    origin_.SetFile("/live/7.ts", file_, "video/mp2t");
    config_.address.Set(origin_.base_url());
    config_.segment_request_timeout.store(3000);
    ASSERT_TRUE(server_.Initialize(DeployPhase::kDevelopment, &config_));
    // The server asks for its service config as it starts. Waiting for that request here makes it
    // entry 0 at this endpoint, and later counts build on it.
    ASSERT_TRUE(config_server_.WaitFor(1));
  }
  // The server goes first, while the origin can still answer it. The deployment settings are not
  // part of the fixture, so they are reset for the tests that follow.
  void TearDown() override {
    server_.Release();
    origin_.Stop();
    SetDeploymentSettings(DeploymentSettings{});
  }
  static void Send(Message message) { MessageRouter::GetInstance()->Post(std::move(message)); }
  // The sender name doubles as the return address: replies go to the endpoint registered under it,
  // and segment log lines begin with it.
  static Message Request(uint16_t id, std::string from, std::vector<MessageValue> args) {
    Message message(id);
    message.from = std::move(from);
    message.to = "FennLive Server";
    message.args = std::move(args);
    return message;
  }
  std::string Url(std::string_view path) const { return origin_.base_url() + std::string(path); }
  // The URL without its scheme, as segment contexts may hold it.
  std::string BareUrl(std::string_view path) const { return Url(path).substr(8); }

  testsupport::TempDir dir_{"fennlive"};
  const std::string file_ = OriginFile();
  MediaOrigin origin_;
  ServiceConfig config_;
  Endpoint channel_{"ch1"};
  Endpoint log_{"Log Server"};
  Endpoint config_server_{"Config Server"};
  // Declared last and so destroyed first, while config_, whose address it holds, and the endpoints
  // it posts to still exist.
  FennLiveServer server_;
};

TEST_F(FennLiveServerTest, TwoRangesOfTheFileComeBackAsOneRangeReply) {
  FennLiveDownloader downloader;
  // Range ends are inclusive, so 0-99 and 200-299 are 100 bytes each and the reply carries 200
  // bytes joined in the order asked. The 7 is the segment index, which comes back in the reply.
  downloader.DownloadRanges(BareUrl("/live/7.ts"), "ch1", 7, {{0, 99}, {200, 299}});
  ASSERT_TRUE(channel_.WaitFor(1));
  const Message reply = channel_.Received().at(0);
  EXPECT_EQ(reply.id, 1002);
  EXPECT_EQ(reply.from, "FennLive Server");
  ASSERT_EQ(reply.args.size(), 4u);
  EXPECT_EQ(std::get<uint64_t>(reply.args[0]), file_.size());  // the segment's size by the origin
  EXPECT_EQ(std::get<Bytes>(reply.args[1]), BytesOf(file_.substr(0, 100) + file_.substr(200, 100)));
  EXPECT_EQ(std::get<uint32_t>(reply.args[2]), 7u);
  EXPECT_EQ(std::get<RangePairs>(reply.args[3]), (RangePairs{{0, 99}, {200, 299}}));
  const auto requests = origin_.Requests("media");
  // Both ranges travel in one GET, not one request each.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=0-99,200-299");

  // One range: the single-range answer.
  downloader.DownloadRanges(Url("/live/7.ts"), "ch1", 8, {{100, 199}});
  ASSERT_TRUE(channel_.WaitFor(2));
  const Message single = channel_.Received().at(1);
  EXPECT_EQ(single.id, 1002);
  // The body holds 100 bytes, yet the size reported is the whole file's 1000.
  EXPECT_EQ(std::get<uint64_t>(single.args[0]), file_.size());
  EXPECT_EQ(std::get<Bytes>(single.args[1]), BytesOf(file_.substr(100, 100)));
  EXPECT_EQ(std::get<RangePairs>(single.args[3]), (RangePairs{{100, 199}}));
}

TEST_F(FennLiveServerTest, WholeAnswersComeBackAsSegmentReplies) {
  OriginFault whole;
  // The origin now sends the full file even when asked for ranges. The reply then changes from
  // 1002 to 1001, which has only the body and the index, so the receiver can tell that it holds
  // the whole segment.
  whole.ignore_ranges = true;
  origin_.SetOriginFault("/live/7.ts", whole);
  FennLiveDownloader downloader;
  downloader.DownloadRanges(BareUrl("/live/7.ts"), "ch1", 7, {{0, 99}, {200, 299}});
  ASSERT_TRUE(channel_.WaitFor(1));
  downloader.Download(BareUrl("/live/7.ts"), "", "ch1", 9, 1000);
  ASSERT_TRUE(channel_.WaitFor(2));
  for (const Message& reply : channel_.Received()) {
    EXPECT_EQ(reply.id, 1001);
    ASSERT_EQ(reply.args.size(), 2u);
    EXPECT_EQ(std::get<Bytes>(reply.args[0]), BytesOf(file_));
  }
  std::vector<uint32_t> indexes;
  for (const Message& reply : channel_.Received()) indexes.push_back(std::get<uint32_t>(reply.args[1]));
  // Sorted so that the check does not depend on the order of arrival.
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<uint32_t>{7, 9}));
}

TEST_F(FennLiveServerTest, MediaRequestsAnswerBodyOrKeyAndKeepOddNamesIntact) {
  origin_.SetFile("/p/1.m3u8", "#EXTM3U\n");
  // The '|' in both the channel name and the key would show up any place that joins the two into
  // one text and splits it again at that character.
  Endpoint odd("ch|1");
  const std::string authority = origin_.base_url().substr(8);
  Send(Request(1000, "ch|1", {std::string("k|1"), std::string("/p/1.m3u8"), authority, std::string()}));
  ASSERT_TRUE(odd.WaitFor(1));
  Message reply = odd.Received().at(0);
  EXPECT_EQ(reply.id, 1000);
  EXPECT_EQ(reply.args, (std::vector<MessageValue>{BytesOf("#EXTM3U\n"), std::string("k|1"), uint8_t{1}}));

  // A base URL is used as it stands; a missing file answers the key alone.
  Send(Request(1003, "ch1", {std::string("k2"), std::string("/p/none.m3u8"), origin_.base_url(), std::string()}));
  ASSERT_TRUE(channel_.WaitFor(1));
  reply = channel_.Received().at(0);
  // Each media request has its own failure id: 1003 fails as 1005 and 1000 fails as 1004. Both
  // carry the key and the last byte, without a body.
  EXPECT_EQ(reply.id, 1005);
  EXPECT_EQ(reply.args, (std::vector<MessageValue>{std::string("k2"), uint8_t{1}}));
  EXPECT_TRUE(log_.WaitForLog("[k2] <FennLive Server> <<   kMediaUpdateRequest : \t404 Not Found"));

  OriginFault empty;
  // 204 is a success status, but with no body there is nothing to hand on, so it is answered as a
  // failure.
  empty.status = 204;
  origin_.SetOriginFault("/p/1.m3u8", empty);
  Send(Request(1000, "ch1", {std::string("k3"), std::string("/p/1.m3u8"), authority, std::string()}));
  ASSERT_TRUE(channel_.WaitFor(2));
  EXPECT_EQ(channel_.Received().at(1).id, 1004);
}

// Unlike media requests, segment requests that fail send nothing to the channel; the log line,
// with channel and index in front, is their only trace.
TEST_F(FennLiveServerTest, NotFoundAndTimeOutLeaveNoReplyButALogLine) {
  Send(Request(1001, "ch1", {BareUrl("/live/none.ts"), uint32_t{3}}));
  EXPECT_TRUE(log_.WaitForLog("[ch1][3] <FennLive Server> <<   kSegmentRequest : \t404 Not Found"));
  Send(Request(1002, "ch1", {BareUrl("/live/none.ts"), uint32_t{4}, std::string("0-9")}));
  EXPECT_TRUE(log_.WaitForLog("[ch1][4] <FennLive Server> <<   kPartialSegmentRequest : \t404 Not Found"));

  config_.segment_request_timeout.store(300);  // read at the next transfer
  OriginFault slow;
  // Ten times the 300 ms the client now waits, so both transfers run out of time well before the
  // origin answers.
  slow.delay = 3000ms;
  origin_.SetOriginFault("/live/7.ts", slow);
  Send(Request(1001, "ch1", {BareUrl("/live/7.ts"), uint32_t{5}}));
  Send(Request(1002, "ch1", {BareUrl("/live/7.ts"), uint32_t{6}, std::string("0-9")}));
  EXPECT_TRUE(log_.WaitForLog("[ch1][5] <FennLive Server> <<   kSegmentRequest : \t"));
  EXPECT_TRUE(log_.WaitForLog("[ch1][6] <FennLive Server> <<   kPartialSegmentRequest : \t"));
  for (const auto& text : log_.LogTexts()) {
    if (text.starts_with("[ch1][5]") || text.starts_with("[ch1][6]")) {
      // The requests were sent without a scheme, but the time-out line has to name the full URL.
      EXPECT_NE(text.find(" : https://"), std::string::npos) << text;
    }
  }
  // Checked last, once the log lines have shown that all four requests were finished.
  EXPECT_TRUE(channel_.Received().empty());
}

TEST_F(FennLiveServerTest, BrokenRangeAnswersHandNothingOn) {
  struct Case {
    const char* what;
    OriginFault fault;
    std::string ranges;
  };
  OriginFault truncated;
  // Both truncated cases ask for 200 bytes in all, so 150 falls short in the multipart answer as
  // well as in the single one. The 120 of the broken connection is below 200 too.
  truncated.truncate_to = 150;
  OriginFault lower;
  lower.lowercase_content_range = true;
  OriginFault cut;
  cut.drop_after = 120;
  // No fault is set on this one; the range 0-0 alone makes the case.
  OriginFault first_byte;  // one byte at 0 reads like "not found"
  const Case cases[] = {
      {"truncated multipart", truncated, "0-99,200-299"},
      {"truncated single range", truncated, "0-199"},
      {"lower-case Content-Range", lower, "0-99"},
      {"lower-case multipart", lower, "0-99,200-299"},
      {"connection broken", cut, "0-99,200-299"},
      {"bytes 0-0", first_byte, "0-0"},
  };
  uint32_t index = 100;
  for (const auto& c : cases) {
    origin_.ClearOriginFaults();
    // Clearing the record makes the wait below count only this case's request.
    origin_.ClearRequests();
    origin_.SetOriginFault("/live/7.ts", c.fault);
    Send(Request(1002, "ch1", {BareUrl("/live/7.ts"), index++, c.ranges}));
    EXPECT_TRUE(origin_.WaitForRequests(1, 10s, "media")) << c.what;
  }
  // A request sent after the broken ones is answered: they were all handled before it.
  origin_.ClearOriginFaults();
  // Index 999 lies outside the 100 to 105 used by the broken cases, so the one reply expected can
  // be told from a wrong one.
  Send(Request(1002, "ch1", {BareUrl("/live/7.ts"), uint32_t{999}, std::string("10-19")}));
  ASSERT_TRUE(channel_.WaitFor(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return origin_.RequestCount("media") >= 1; }, 10s));
  // Gives a reply that should not exist time to arrive before the count is taken.
  std::this_thread::sleep_for(200ms);
  const auto received = channel_.Received();
  ASSERT_EQ(received.size(), 1u) << "a broken answer was handed on";
  EXPECT_EQ(std::get<uint32_t>(received[0].args.at(2)), 999u);
  EXPECT_TRUE(log_.WaitForLog("kPartialSegmentRequest : \t"));  // the broken connection
}

// A retry or a reader's wait that ran out asks again for what is already on its way: the
// origin answers it once, and the same request goes again once the answer came.
TEST_F(FennLiveServerTest, ARequestOnItsWayIsNotSentTwice) {
  // The held answer and another request run side by side.
  if (server_.pool_lanes() < 2) GTEST_SKIP() << "a request pool of one lane";
  // Longer than the waits below, so that the held transfer is ended by EndPauses and not by its
  // own timeout.
  config_.segment_request_timeout.store(60000);
  struct Case {
    const char* what;
    Message request;
  };
  const Case cases[] = {
      {"ranged", Request(1002, "ch1", {BareUrl("/live/7.ts"), uint32_t{7}, std::string("0-99,200-299")})},
      {"whole", Request(1001, "ch1", {BareUrl("/live/7.ts"), uint32_t{9}})},
  };
  const Message other = Request(1002, "ch1", {BareUrl("/live/7.ts"), uint32_t{8}, std::string("0-9")});
  size_t replies = 0;
  for (const Case& c : cases) {
    origin_.ClearRequests();
    OriginFault held;
    held.delay = 60s;  // until EndPauses
    // Only the first request is held; the other one, for the same file, is answered at once.
    held.count = 1;
    origin_.SetOriginFault("/live/7.ts", held);
    Send(c.request);
    // At the origin, which holds its answer (a request is recorded as it arrives): the
    // same request again.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !origin_.Requests("media").empty(); }, 20s)) << c.what;
    Send(c.request);
    // The client takes its messages in order: once another request sent after the copy
    // was answered, the copy was handled too.
    ASSERT_TRUE(MessageRouter::GetInstance()->WaitDispatched(20s)) << c.what;
    Send(other);
    ASSERT_TRUE(channel_.WaitFor(replies + 1, 20s)) << c.what;
    // The held request and the other one make two; a third would mean that the copy went out as
    // well.
    EXPECT_EQ(origin_.Requests("media").size(), 2u) << c.what;
    origin_.EndPauses();
    ASSERT_TRUE(channel_.WaitFor(replies + 2, 20s)) << c.what;
    EXPECT_EQ(origin_.Requests("media").size(), 2u) << c.what;
    // Answered: the same request goes again.
    Send(c.request);
    ASSERT_TRUE(channel_.WaitFor(replies + 3, 20s)) << c.what;
    EXPECT_EQ(origin_.Requests("media").size(), 3u) << c.what;
    // Each case brings three replies: the other request's, the held one's and the one for the
    // request sent again. The two cases add up to six.
    replies += 3;
  }
  // The copies must not have produced replies of their own either.
  EXPECT_EQ(channel_.Received().size(), replies);
}

// The pool has a client for each of its lanes and runs one request per lane, so however
// slowly the origin answers, a request waits in its lane for a client instead of being
// dropped as "All clients are busy".
TEST_F(FennLiveServerTest, RequestsBeyondThePoolWaitForAClientWhileTheOriginHoldsEveryOne) {
  // Keeps the held transfers from timing out before EndPauses lets them go.
  config_.segment_request_timeout.store(60000);
  const size_t lanes = server_.pool_lanes();
  OriginFault held;
  held.delay = 60s;  // until EndPauses
  // Only as many answers are held as there are lanes. With four lanes, for example, 12 requests
  // are sent, 4 are held at the origin and 8 wait behind them.
  held.count = static_cast<int>(lanes);
  origin_.SetOriginFault("/live/7.ts", held);
  const size_t sent = 3 * lanes;
  for (uint32_t index = 0; index < sent; ++index) {
    // The requests differ only in their index, which is enough to keep them from being taken for
    // copies of one already on its way.
    Send(Request(1002, "ch1", {BareUrl("/live/7.ts"), index, std::string("0-9")}));
  }
  // Every client is held by an answer the origin keeps back.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return origin_.Requests("media").size() >= lanes; }, 20s));
  origin_.EndPauses();
  ASSERT_TRUE(channel_.WaitFor(sent, 30s));
  // Equal to the number sent: none was dropped and none went out twice.
  EXPECT_EQ(origin_.Requests("media").size(), sent);
  for (const std::string& text : log_.LogTexts()) EXPECT_EQ(text.find("All clients are busy"), std::string::npos) << text;
}

TEST_F(FennLiveServerTest, RequestsOutsideTheOriginOrWithBadArgumentsAreRefused) {
  // The same port as the configured origin under another host name: the comparison goes by the
  // text of the address, not by where it leads.
  const std::string other = "https://localhost:" + std::to_string(origin_.port()) + "/live/7.ts";
  Send(Request(1001, "ch1", {other, uint32_t{1}}));
  Send(Request(1002, "ch1", {other, uint32_t{2}, std::string("0-9")}));
  // Placed right after the authority, this path would turn the configured host into the user part
  // before the '@' and make localhost the host.
  Send(Request(1000, "ch1", {std::string("k"), std::string("@localhost:1/x"), origin_.base_url().substr(8), std::string()}));
  // The line break would end the Range header and begin another one, so the text is refused as a
  // whole.
  Send(Request(1002, "ch1", {BareUrl("/live/7.ts"), uint32_t{3}, std::string("0-9\r\nX-Evil: 1")}));
  Send(Request(1001, "ch1", {uint32_t{4}, BareUrl("/live/7.ts")}));  // kinds swapped
  Send(Request(1002, "ch1", {std::string("0-9")}));                  // too few
  Send(Request(1004, "ch1", {BareUrl("/live/7.ts"), uint32_t{5}}));   // not a request
  EXPECT_TRUE(log_.WaitForLog("[ch1][1] <FennLive Server> <<   kSegmentRequest : \tNot the configured origin"));
  EXPECT_TRUE(log_.WaitForLog("[ch1][2] <FennLive Server> <<   kPartialSegmentRequest : \tNot the configured origin"));
  EXPECT_TRUE(log_.WaitForLog("[k] <FennLive Server> <<   kMediaRequest : \tNot the configured origin"));
  EXPECT_TRUE(log_.WaitForLog("[ch1][3] <FennLive Server> <<   kPartialSegmentRequest : \tBad range text"));
  EXPECT_TRUE(log_.WaitForLog("bad arguments"));
  // The handler lane carries on; the refused media request was answered before it.
  Send(Request(1001, "ch1", {BareUrl("/live/7.ts"), uint32_t{6}}));
  ASSERT_TRUE(channel_.WaitFor(2));
  // The media request is the only refused one that gets a reply; the rest leave at most log lines,
  // which is why two replies are all there is to wait for.
  EXPECT_EQ(channel_.Received().at(0).id, 1004);
  EXPECT_EQ(std::get<uint32_t>(channel_.Received().at(1).args.at(1)), 6u);
  // Just the last request, for index 6, reached the origin.
  EXPECT_EQ(origin_.RequestCount("media"), 1u);
}

TEST_F(FennLiveServerTest, RefusedMediaRequestsGetTheirFailureReplyAtOnce) {
  // The address is tried bare and, in the second request, with its scheme; neither form may pass.
  const std::string foreign = "localhost:" + std::to_string(origin_.port());
  Send(Request(1000, "ch1", {std::string("k1"), std::string("/p/1.m3u8"), foreign, std::string()}));
  Send(Request(1003, "ch1", {std::string("k2"), std::string("/p/1.m3u8"), "https://" + foreign, std::string()}));
  ASSERT_TRUE(channel_.WaitFor(2));
  // The router's lanes may hand the two requests over in either order.
  auto received = channel_.Received();
  // After sorting, 1004 for the first request comes before 1005 for the second.
  std::sort(received.begin(), received.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(received.at(0).id, 1004);
  EXPECT_EQ(received.at(0).from, "FennLive Server");
  EXPECT_EQ(received.at(0).args, (std::vector<MessageValue>{std::string("k1"), uint8_t{1}}));
  EXPECT_EQ(received.at(1).id, 1005);
  EXPECT_EQ(received.at(1).args, (std::vector<MessageValue>{std::string("k2"), uint8_t{1}}));
  EXPECT_EQ(origin_.RequestCount("media"), 0u);
}

TEST_F(FennLiveServerTest, ServiceConfigAppliesAndBadTextsAreRequestedThreeTimes) {
  // This is the request that SetUp waited for.
  const Message first = config_server_.Received().at(0);
  EXPECT_EQ(first.id, 3);
  EXPECT_EQ(first.from, "FennLive Server");
  EXPECT_EQ(first.args, (std::vector<MessageValue>{std::string("fennlive")}));
  // Kept whole, so that the comparison after the dash-only config shows that no hls field moved.
  const OriginStreamConfig hls_before = server_.hls();
  EXPECT_EQ(hls_before.domain, origin_.base_url().substr(8));
  EXPECT_EQ(server_.dash().segment_delay_time, 4000u);

  // The answer uses the same id, 3, as the request it belongs to.
  auto reply = [](std::string text) {
    Message message(3);
    message.from = "Config Server";
    message.to = "FennLive Server";
    message.Append<std::string>(std::move(text));
    return message;
  };
  Send(reply(R"({"dash":{"segment_delay_time":6000}})"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.dash().segment_delay_time == 6000; }, 5s));
  EXPECT_EQ(server_.hls(), hls_before);

  // A new hls domain becomes an origin GETs may go to; other keys are applied around a
  // key of the wrong type.
  Send(reply(R"({"hls":{"domain":"localhost:)" + std::to_string(origin_.port()) +
             R"(","meta_timeout":"fast","adaptive_on":true},"token_iv":"iv"})"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.hls().adaptive_on; }, 5s));
  // "fast" is not a number, so the earlier value stays while the domain and adaptive_on beside it
  // are taken over.
  EXPECT_EQ(server_.hls().meta_timeout, 1000u);
  EXPECT_EQ(server_.token_iv(), "iv");
  EXPECT_TRUE(log_.WaitForLog("hls.meta_timeout has the wrong type"));
  // The test above has a localhost URL refused; here it is served, because the new hls domain
  // names that host and port.
  Send(Request(1001, "ch1", {"https://localhost:" + std::to_string(origin_.port()) + "/live/7.ts", uint32_t{1}}));
  ASSERT_TRUE(channel_.WaitFor(1));

  for (int i = 0; i < 5; ++i) {
    Send(reply("not json {secret}"));
    if (i < 3) {
      // The endpoint already holds the request from SetUp, so the first bad text brings the count
      // to 2 and the third to 4. The fourth and fifth bad texts ask for nothing more.
      ASSERT_TRUE(config_server_.WaitFor(2 + i));
    }
  }
  EXPECT_TRUE(log_.WaitForLog("fennlive service config download failed."));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(config_server_.Received().size(), 4u);
  for (const auto& text : log_.LogTexts()) {
    // The text received may hold keys, so no part of it may appear in a log line; the parse error
    // shows a placeholder instead.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    if (text.starts_with("JSON parsing error: ")) {
      EXPECT_EQ(text, "JSON parsing error: <discarded>");
    }
  }
}

// The origin may be given with or without scheme and trailing slash, and host names compare
// without regard to case. The URL must be https with the same port, and the host must end where
// the origin's does: "live.test.evil" and "live.test@evil" start with the right text and still
// fail. An empty origin matches nothing.
TEST(OriginTextTest, UrlsOnTheOrigin) {
  struct Case {
    std::string_view url, origin;
    bool on;
  } cases[] = {
      {"https://live.test/a.ts", "https://live.test", true},
      {"https://LIVE.test/a.ts", "live.test", true},
      {"https://live.test", "live.test", true},
      {"https://live.test?x=1", "live.test/", true},
      {"https://live.test:8443/a", "https://live.test:8443", true},
      {"https://live.test:8443/a", "https://live.test", false},
      {"https://live.test.evil/a", "live.test", false},
      {"https://live.test@evil/a", "live.test", false},
      {"http://live.test/a", "live.test", false},
      {"live.test/a", "live.test", false},
      {"https://live.test/a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUrlOnOrigin(c.url, c.origin), c.on) << c.url << " on " << c.origin;
}

TEST(OriginTextTest, ServiceConfigKeys) {
  OriginServiceSettings settings = DefaultOriginServiceSettings("o.test");
  EXPECT_EQ(settings.hls.segment_delay_time, 2000u);
  EXPECT_EQ(settings.dash.segment_delay_time, 4000u);
  std::vector<std::string> problems;
  EXPECT_FALSE(ApplyOriginServiceConfig("", settings, &problems));
  EXPECT_FALSE(ApplyOriginServiceConfig("{", settings, &problems));
  // The result tells only whether the text parsed. An array is valid JSON, so this is true, but it
  // has no keys to apply and the settings stay as they were.
  EXPECT_TRUE(ApplyOriginServiceConfig("[1]", settings, &problems));
  EXPECT_EQ(settings.hls, DefaultOriginServiceSettings("o.test").hls);
  EXPECT_TRUE(ApplyOriginServiceConfig(
      R"({"hls":{"domain":"a.test","meta_timeout":1,"segment_timeout":2,"segment_delay_time":3,"service_lifetime":4,
          "server_download_only":true,"adaptive_on":true},
          "dash":{"domain":"b.test/../x","segment_timeout":-1,"service_lifetime":4294967296,"adaptive_on":1},
          "token_iv":"i","token_key":7})",
      settings, &problems));
  EXPECT_EQ(settings.hls, (OriginStreamConfig{"a.test", 1, 2, 3, 4, true, true}));
  // All four dash values are rejected one by one: a domain with a path, a negative number,
  // 4294967296, which is one more than 32 unsigned bits hold, and a number where a boolean
  // belongs.
  EXPECT_EQ(settings.dash, DefaultOriginServiceSettings("o.test").dash);
  EXPECT_EQ(settings.token_iv, "i");
  EXPECT_EQ(settings.token_key, "");
  // Four from dash and one for the numeric token_key. The same list went through all the calls, so
  // this also shows that the first three added nothing.
  EXPECT_EQ(problems.size(), 5u);
}

}  // namespace
}  // namespace vesk
