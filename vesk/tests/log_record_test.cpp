/*
 * Checks how log messages become JSON records for the log service: which kinds are queued, sent at
 * once or dropped under a report flag, how one message or a batch turns into a record, and how a
 * record is written out as text. Two helpers build the input, one packing a document as msgpack
 * and one carrying raw bytes, so decodable and broken payloads take the same path. No server or
 * connection is needed.
 */
#include "server/log_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace vesk {
namespace {

using nlohmann::json;

// The document comes second here but first in WithBytes, so the record code has to look for the
// bytes argument and not just take argument 0.
Message WithDocument(uint16_t id, const json& document) {
  Message message(id);
  message.Append<std::string>("ignored");
  message.Append<Bytes>(json::to_msgpack(document));
  return message;
}

Message WithBytes(uint16_t id, Bytes bytes) {
  Message message(id);
  message.Append<Bytes>(std::move(bytes));
  return message;
}

const LogIdentity kIdentity{"1.2.3.4", "client-a", "10.1.2.3"};

// Flag 1 leaves bit 7 clear and 255 sets it. Id 8 goes from dropped to immediate between them,
// while id 12 is queued under both but flushed only with the bit set. Ids without a type text are
// dropped under either flag.
TEST(LogRecordTest, HandlingFollowsTheKindAndReportBit) {
  constexpr auto Q = LogHandling::kQueue;
  constexpr auto I = LogHandling::kImmediate;
  constexpr auto D = LogHandling::kDrop;
  struct Case {
    uint16_t id;
    LogHandling flag_1;
    LogHandling flag_255;
    bool flushed_1;
    bool flushed_128;
    const char* type;
  } const cases[] = {
      {0, I, I, false, false, "system"},       {1, Q, Q, true, true, "error"},
      {2, I, I, false, false, "content"},      {3, Q, Q, true, true, "segment"},
      {4, I, I, false, false, "segments"},     {5, I, I, false, false, "peer"},
      {6, Q, Q, true, true, "agent_download"}, {7, Q, Q, true, true, "peer_connect"},
      {8, D, I, false, false, "server_download"}, {9, D, I, false, false, "waiting_log"},
      {10, D, I, false, false, "detail"},      {11, D, I, false, false, "addcontext"},
      {12, Q, Q, false, true, "delay"},        {13, Q, Q, false, true, "socket_delay"},
      {14, D, I, false, false, "peer_release"}, {15, D, D, false, false, ""},
      {1000, D, D, false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HandlingOf(c.id, 1), c.flag_1) << c.id;
    EXPECT_EQ(HandlingOf(c.id, 255), c.flag_255) << c.id;
    EXPECT_EQ(FlushesQueue(c.id, 1), c.flushed_1) << c.id;
    EXPECT_EQ(FlushesQueue(c.id, 128), c.flushed_128) << c.id;
    EXPECT_EQ(LogTypeText(c.id), c.type) << c.id;
  }
  // Only the sign bit counts.
  EXPECT_FALSE(ReportBitSet(0x7f));
  EXPECT_TRUE(ReportBitSet(0x80));
  // 0x7f is 127, with the other seven bits all set, and id 10 is still dropped: a larger flag
  // value alone enables nothing.
  EXPECT_EQ(HandlingOf(10, 0x7f), LogHandling::kDrop);
}

TEST(LogRecordTest, SingleRecordWrapsObjectsAndTakesArrays) {
  const json object = {{"k", 1}};
  const json array = json::array({{{"a", 1}}, {{"b", 2}}, {{"c", 3}}});
  struct Case {
    const char* name;
    Message message;
    // Empty means that the record must have no "logs" key, as opposed to a null or an empty array.
    // The other fields are expected in either case.
    std::optional<json> logs;
  } const cases[] = {
      {"object", WithDocument(2, object), json::array({object})},
      {"array of three", WithDocument(2, array), array},
      {"scalar", WithDocument(2, json(5)), std::nullopt},
      {"invalid msgpack", WithBytes(2, {0xc1}), std::nullopt},
      {"truncated msgpack", WithBytes(2, {0x82, 0xa1, 'k'}), std::nullopt},
      {"trailing bytes", WithBytes(2, {0x01, 0x02}), std::nullopt},
      {"no bytes argument", [] { Message m(2); m.Append<std::string>("x"); return m; }(), std::nullopt},
      {"no argument", Message(2), std::nullopt},
  };
  for (const Case& c : cases) {
    const json record = SingleRecord("info", "content", kIdentity, c.message);
    EXPECT_EQ(record["level"], "info") << c.name;
    EXPECT_EQ(record["module"], "client") << c.name;
    EXPECT_EQ(record["type"], "content") << c.name;
    EXPECT_EQ(record["version"], "1.2.3.4") << c.name;
    EXPECT_EQ(record["client_id"], "client-a") << c.name;
    EXPECT_EQ(record["client_ip"], "10.1.2.3") << c.name;
    // The key is tested with contains because operator[] on a const json is undefined for a
    // missing key.
    if (c.logs) {
      EXPECT_EQ(record["logs"], *c.logs) << c.name;
    } else {
      EXPECT_FALSE(record.contains("logs")) << c.name;
    }
  }
}

// Each decodable message adds exactly one entry, so [1, 2] stays nested here where SingleRecord
// would take it as the whole list. Four messages with one broken give three entries, still in
// order.
TEST(LogRecordTest, BatchKeepsOrderNestsArraysAndSkipsUndecodable) {
  const json array = json::array({1, 2});
  std::vector<Message> messages;
  messages.push_back(WithDocument(3, {{"n", 1}}));
  messages.push_back(WithBytes(3, {0xc1}));
  messages.push_back(WithDocument(3, array));
  messages.push_back(WithDocument(3, {{"n", 2}}));
  size_t undecodable = 0;
  const json record = BatchRecord("info", "segment", kIdentity, messages, &undecodable);
  EXPECT_EQ(undecodable, 1u);
  EXPECT_EQ(record["logs"], json::array({{{"n", 1}}, array, {{"n", 2}}}));

  std::vector<Message> broken;
  broken.push_back(WithBytes(1, {}));
  broken.push_back(WithBytes(1, {0xff, 0xff}));
  // The counter still holds 1 from the first batch. Expecting 2 and not 3 shows that BatchRecord
  // sets it afresh.
  const json empty = BatchRecord("error", "error", kIdentity, broken, &undecodable);
  EXPECT_EQ(undecodable, 2u);
  EXPECT_EQ(empty["logs"], json::array());
  EXPECT_EQ(empty["level"], "error");
}

TEST(LogRecordTest, SerialisationIsCompactSortedAndAsciiOnly) {
  json record = {{"type", "x"}, {"logs", json::array({{{"m", "caf\xc3\xa9 \xff"}}})}, {"level", "info"}};
  EXPECT_EQ(SerializeRecord(record), R"({"level":"info","logs":[{"m":"caf\u00e9 \ufffd"}],"type":"x"})");
}

}  // namespace
}  // namespace vesk
