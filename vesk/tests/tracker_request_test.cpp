/*
 * Checks the steps between router messages and the tracker's HTTP interface without any network. A
 * message built by Make goes through PlanTrackerRequest, whose result is a request to send, a
 * refusal with a reason, or an empty state for a message to ignore. The way back is tested
 * separately: PlanTrackerAnswer turns a status into logging and reply decisions, and the parsers
 * read peer lists and registration answers. The tests share one constant identity and change a
 * copy where they need another.
 */
#include "server/tracker_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/http_client.h"
#include "server/tracker_answer.h"

namespace vesk {
namespace {

using nlohmann::json;

// The second value ends up in the URL path, the fourth as the version in the query or body, and
// the third as client_ip in the statistic body.
const TrackerIdentity kIdentity{"https://127.0.0.1:8443", "c0ffee", "10.0.0.1", "1.2.3.4"};

// The exact type of an argument matters: uint8_t{1} and uint16_t{1} are different alternatives of
// MessageValue, and the planner tells them apart.
Message Make(uint16_t id, std::string from, std::vector<MessageValue> args) {
  Message message(id);
  message.from = std::move(from);
  message.to = "Tracker";
  message.args = std::move(args);
  return message;
}

Bytes PackedStatistic() {
  return json::to_msgpack(json::array({{{"peer", "a"}, {"rx", 1}}, {{"peer", "b"}, {"rx", 2}}}));
}

TEST(TrackerRequestTest, MessagesBecomeTheTrackerRoutes) {
  struct Case {
    const char* name;
    Message message;
    uint32_t method;
    std::string url;
    std::optional<std::string> body;
    std::string channel;
  };
  const std::string base = kIdentity.address + "/api/v1/services/";
  // The service number becomes a path segment: 0 is yarro, 1 fennlive, 2 fennvod, and 7 falls to
  // default. Registration carries the version in its body, the other routes here in the query.
  const Case cases[] = {
      {"register for fennlive from abc, no query",
       Make(kRegisterPeer, "abc", {uint8_t{1}, uint16_t{11000}}), kHttpPost,
       base + "fennlive/channels/abc/peers/c0ffee", R"({"port":11000,"version":"1.2.3.4"})", "abc"},
      {"peer list of yarro, extra leading arguments left alone",
       Make(kPeerList, "ch_1", {std::string("x"), uint8_t{0}}), kHttpGet,
       base + "yarro/channels/ch_1/peers?version=1.2.3.4", std::nullopt, "ch_1"},
      {"removal names the channel by argument, not by sender",
       Make(kUnregisterPeer, "", {std::string("abc"), uint8_t{2}}), kHttpDelete,
       base + "fennvod/channels/abc/peers/c0ffee?version=1.2.3.4", std::nullopt, "abc"},
      {"service 7 is default",
       Make(kPeerList, "abc", {uint8_t{7}}), kHttpGet, base + "default/channels/abc/peers?version=1.2.3.4",
       std::nullopt, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerPlan plan = PlanTrackerRequest(c.message, kIdentity);
    const auto* request = std::get_if<TrackerRequest>(&plan);
    // A refused or ignored message gives a null pointer; the assertion stops the test before it is
    // read.
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->id, c.message.id);
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->url, c.url);
    EXPECT_EQ(request->body, c.body);
    EXPECT_EQ(request->channel, c.channel);
  }
}

TEST(TrackerRequestTest, PeerStatisticWrapsTheDecodedRecord) {
  struct Case {
    const char* name;
    Bytes record;
    std::optional<json> logs;
  };
  // The record is decoded first, then judged by kind: arrays pass, an object becomes a one-element
  // array, and anything else yields no logs. 0xc1 is the byte that MessagePack leaves unused, so
  // decoding fails at once.
  const Case cases[] = {
      {"an array of two objects is taken as it is", PackedStatistic(),
       json::array({{{"peer", "a"}, {"rx", 1}}, {{"peer", "b"}, {"rx", 2}}})},
      {"an object is wrapped", json::to_msgpack(json{{"k", 1}}), json::array({{{"k", 1}}})},
      {"not MessagePack: no logs", Bytes{0xc1, 0x00}, std::nullopt},
      {"a number: no logs", json::to_msgpack(json(5)), std::nullopt},
      {"empty: no logs", Bytes{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerPlan plan = PlanTrackerRequest(Make(kPeerStatistic, "abc", {c.record, uint8_t{1}}), kIdentity);
    const auto* request = std::get_if<TrackerRequest>(&plan);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->method, kHttpPost);
    EXPECT_EQ(request->url, kIdentity.address + "/api/v1/services/fennlive/channels/abc/peers/c0ffee/log?version=1.2.3.4");
    // A record that cannot be used does not stop the upload; the body is sent with the client's
    // details alone.
    ASSERT_TRUE(request->body);
    json body = json::parse(*request->body);
    json expected = {{"level", "info"},       {"module", "client"},       {"type", "peer"},
                     {"version", "1.2.3.4"},  {"client_id", "c0ffee"},    {"client_ip", "10.0.0.1"}};
    // The member is left out when there are no logs, not set to null. Comparing parsed JSON makes
    // the order of members irrelevant.
    if (c.logs) expected["logs"] = *c.logs;
    EXPECT_EQ(body, expected);
  }
}

TEST(TrackerRequestTest, StatisticBodyEscapesNonAsciiAndReplacesBrokenUtf8) {
  const Bytes record = json::to_msgpack(json{{"name", "caf\xc3\xa9"}});
  Bytes broken = json::to_msgpack(json{{"name", "ab"}});
  // Swapping one byte keeps the packed length right, so MessagePack still decodes and only the
  // text is broken; 0xff occurs nowhere in valid UTF-8.
  broken.back() = 0xff;  // the last byte of the string "ab"
  TrackerIdentity identity = kIdentity;
  // The raw literal looks for the six characters of the escape, not for the letter itself. The
  // broken byte turns into the replacement character U+FFFD.
  EXPECT_NE(PeerStatisticBody(record, identity).find(R"("name":"caf\u00e9")"), std::string::npos);
  EXPECT_NE(PeerStatisticBody(broken, identity).find(R"("name":"a\ufffd")"), std::string::npos);
}

TEST(TrackerRequestTest, RegisterBodyIsCompactAndRefusesBrokenUtf8) {
  // Unlike the statistic body, this one keeps non-ASCII text as UTF-8 bytes and gives no body for
  // broken text instead of replacing it.
  EXPECT_EQ(RegisterPeerBody(1, "v\xc3\xa9"), "{\"port\":1,\"version\":\"v\xc3\xa9\"}");
  EXPECT_EQ(RegisterPeerBody(65535, "1.0"), R"({"port":65535,"version":"1.0"})");
  EXPECT_EQ(RegisterPeerBody(11000, "1.\xff"), std::nullopt);
  TrackerIdentity identity = kIdentity;
  // 0xc3 opens a two-byte sequence, but the bracket is no continuation byte. The missing body must
  // surface as a refusal, not as a request without one.
  identity.library_version = "\xc3(";
  TrackerPlan plan = PlanTrackerRequest(Make(kRegisterPeer, "abc", {uint8_t{1}, uint16_t{11000}}), identity);
  ASSERT_TRUE(std::holds_alternative<TrackerRefusal>(plan));
  EXPECT_NE(std::get<TrackerRefusal>(plan).reason.find("UTF-8"), std::string::npos);
}

TEST(TrackerRequestTest, QueryVersionIsEscaped) {
  TrackerIdentity identity = kIdentity;
  identity.library_version = "1.0&x=#";
  TrackerPlan plan = PlanTrackerRequest(Make(kPeerList, "abc", {uint8_t{1}}), identity);
  ASSERT_TRUE(std::holds_alternative<TrackerRequest>(plan));
  // Unescaped, & would start another parameter and # would cut the query off; they become %26 and
  // %23, and = becomes %3D.
  EXPECT_EQ(std::get<TrackerRequest>(plan).url, identity.address + "/api/v1/services/fennlive/channels/abc/peers?version=1.0%26x%3D%23");
}

TEST(TrackerRequestTest, BadMessagesAreRefusedOrIgnored) {
  struct Case {
    const char* name;
    Message message;
    TrackerIdentity identity;
    const char* reason_part;  // nullptr: ignored
  };
  TrackerIdentity bad_client = kIdentity;
  // The client id is put into the URL path, where a slash or dot-dot would lead to another route.
  bad_client.client_id = "a/../b";
  TrackerIdentity no_address = kIdentity;
  no_address.address.clear();
  // Kinds count as well as values: uint16_t{1} is refused as a service id although 1 would fit.
  // Removal takes its channel from the arguments, so an empty sender is no error there, while
  // registration with an empty sender is. The newline in "a\nb" is byte 0x0a and is expected in
  // the reason as the visible text \x0a followed by b.
  const Case cases[] = {
      {"id 3 is ignored", Make(3, "abc", {uint8_t{1}}), kIdentity, nullptr},
      {"id 5 is ignored", Make(5, "abc", {uint8_t{1}}), kIdentity, nullptr},
      {"service id of the wrong kind", Make(kPeerList, "abc", {uint16_t{1}}), kIdentity, "service id"},
      {"no arguments", Make(kRegisterPeer, "abc", {}), kIdentity, "port"},
      {"port and service swapped", Make(kRegisterPeer, "abc", {uint16_t{11000}, uint8_t{1}}), kIdentity, "port"},
      {"removal without channel", Make(kUnregisterPeer, "", {uint8_t{1}}), kIdentity, "channel id"},
      {"statistic record as text", Make(kPeerStatistic, "abc", {std::string("x"), uint8_t{1}}), kIdentity, "record"},
      {"channel id with a slash", Make(kPeerList, "a/b", {uint8_t{1}}), kIdentity, "bad channel id \"a/b\""},
      {"channel id with a query", Make(kPeerList, "a?x=1", {uint8_t{1}}), kIdentity, "bad channel id"},
      {"empty channel id", Make(kRegisterPeer, "", {uint8_t{1}, uint16_t{1}}), kIdentity, "bad channel id"},
      {"removal of a dot-dot channel", Make(kUnregisterPeer, "", {std::string(".."), uint8_t{1}}), kIdentity,
       "bad channel id"},
      {"control bytes are shown escaped", Make(kPeerList, "a\nb", {uint8_t{1}}), kIdentity, "a\\x0ab"},
      {"client id with a path", Make(kRegisterPeer, "abc", {uint8_t{1}, uint16_t{1}}), bad_client, "bad client id"},
      {"no address", Make(kPeerList, "abc", {uint8_t{1}}), no_address, "no tracker address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerPlan plan = PlanTrackerRequest(c.message, c.identity);
    if (!c.reason_part) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(plan));
      // An ignored message has no reason to look at, and the refusal check below would fail for
      // it.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<TrackerRefusal>(plan));
    EXPECT_NE(std::get<TrackerRefusal>(plan).reason.find(c.reason_part), std::string::npos)
        << std::get<TrackerRefusal>(plan).reason;
  }
}

TEST(TrackerRequestTest, AnswersFollowTheReplyTable) {
  struct Case {
    unsigned status;
    uint16_t id;
    bool requester;
    bool log_success, log_error;
    std::optional<uint16_t> reply;
    bool with_body;
  };
  // Status 200 sends the answer back under the request's own id with its body, and 204 is silent.
  // Other statuses, 201 included, are logged as errors, and peer list and registration get their
  // failure id. Statistics have no failure reply, removals get no reply at all, and without a
  // requester an error is still logged but not answered.
  const Case cases[] = {
      {200, kPeerList, true, true, false, kPeerList, true},
      {200, kRegisterPeer, true, true, false, kRegisterPeer, true},
      {200, kPeerStatistic, true, true, false, kPeerStatistic, true},
      {200, kUnregisterPeer, false, false, false, std::nullopt, false},
      {204, kPeerList, true, false, false, std::nullopt, false},
      {204, kUnregisterPeer, false, false, false, std::nullopt, false},
      {500, kPeerList, true, false, true, kPeerListFailed, false},
      {404, kRegisterPeer, true, false, true, kRegisterPeerFailed, false},
      {500, kPeerList, false, false, true, std::nullopt, false},
      {500, kUnregisterPeer, false, false, true, std::nullopt, false},
      {503, kPeerStatistic, true, false, true, std::nullopt, false},
      {201, kRegisterPeer, true, false, true, kRegisterPeerFailed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " for id " + std::to_string(c.id) + (c.requester ? " with" : " without"));
    TrackerAnswerPlan plan = PlanTrackerAnswer(c.status, c.id, c.requester);
    EXPECT_EQ(plan.log_success, c.log_success);
    EXPECT_EQ(plan.log_error, c.log_error);
    EXPECT_EQ(plan.reply_id, c.reply);
    EXPECT_EQ(plan.reply_with_body, c.with_body);
  }
}

// The result points into text, so the string must live as long as the span is used.
std::span<const uint8_t> Span(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(TrackerAnswerTest, PeerListsAreReadUpToTheFirstElementWithoutTextId) {
  struct Case {
    const char* name;
    std::string body;
    bool parsed;
    std::vector<std::string> ids;
    std::vector<bool> well_formed;
    size_t problems;
  };
  // Two kinds of trouble are kept apart. A peer with a text id but bad fields stays in the list,
  // marked as not well formed, with one problem however many fields are wrong: b has no address
  // and a port above 65535, yet counts once. A member without a text id ends the list, so "c"
  // after {"id":7} is not reached.
  const Case cases[] = {
      {"two peers", R"({"peers":[{"id":"a","public_ip":"1.2.3.4","port":11000},{"id":"b","public_ip":"5.6.7.8","port":11050}]})",
       true, {"a", "b"}, {true, true}, 0},
      {"empty list", R"({"peers":[]})", true, {}, {}, 0},
      {"wrong kinds are copied and noted", R"({"peers":[{"id":"a","public_ip":5,"port":"x"},{"id":"b","port":70000}]})",
       true, {"a", "b"}, {false, false}, 2},
      {"an id that is no text ends the list", R"({"peers":[{"id":"a","public_ip":"1.2.3.4","port":1},{"id":7},{"id":"c"}]})",
       true, {"a"}, {true}, 1},
      {"a member that is no object ends the list", R"({"peers":[3]})", true, {}, {}, 1},
      {"not JSON", "{\"peers\":[", false, {}, {}, 1},
      {"no peers member", R"({"code":3001})", true, {}, {}, 1},
      {"peers not an array", R"({"peers":{}})", true, {}, {}, 1},
      {"an array document", "[]", true, {}, {}, 1},
      {"empty body", "", false, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerListAnswer answer = ParsePeerListAnswer(Span(c.body));
    EXPECT_EQ(answer.parsed, c.parsed);
    // Valid JSON of the wrong shape still counts as parsed and keeps its document; only text that
    // is not JSON leaves it empty.
    EXPECT_EQ(answer.document.has_value(), c.parsed);
    std::vector<std::string> ids;
    std::vector<bool> formed;
    for (const auto& peer : answer.peers) {
      ids.push_back(peer.id);
      formed.push_back(peer.well_formed);
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(formed, c.well_formed);
    EXPECT_EQ(answer.problems.size(), c.problems);
  }
  // The string made from this literal is gone after the statement, so the fields read below must
  // not be views into it.
  PeerListAnswer answer = ParsePeerListAnswer(Span(R"({"peers":[{"id":"a","public_ip":"1.2.3.4","port":11000}]})"));
  ASSERT_EQ(answer.peers.size(), 1u);
  EXPECT_EQ(answer.peers[0].public_ip, "1.2.3.4");
  EXPECT_EQ(answer.peers[0].port, 11000);
}

TEST(TrackerAnswerTest, RegistrationAnswersGiveTheirCode) {
  struct Case {
    std::string body;
    bool parsed;
    std::optional<int64_t> code;
  };
  // Codes are not converted: "3001" as text gives none. 18446744073709551615 is 2^64 - 1, too
  // large for int64_t, and must give no code instead of wrapping to -1.
  const Case cases[] = {
      {R"({"code":3001})", true, 3001},   {R"({"code":-1})", true, -1},
      {R"({"code":"3001"})", true, std::nullopt}, {R"({"code":18446744073709551615})", true, std::nullopt},
      {"{}", true, std::nullopt},         {"[1]", true, std::nullopt},
      {"{", false, std::nullopt},         {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RegisterAnswer answer = ParseRegisterAnswer(Span(c.body));
    EXPECT_EQ(answer.parsed, c.parsed);
    EXPECT_EQ(answer.code, c.code);
  }
}

}  // namespace
}  // namespace vesk
