// The channel list of a broadcast tree: the exchange against the server imitation on
// loopback with a table of replies, the merge by vertical resolution, and the JSON
// integer reader.
#include "channel/channel_list.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result_codes.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/body_reader.h"

namespace {

using qvl::ChannelListEntryEx;
using qvl::ListedChannel;
using testsupport::qvl::QvlServerImitation;

// The exchange takes this as its stop check; answering 0 each time lets it run to its own end.
int NeverStopped(void*) { return 0; }

// The width follows from the height at 16:9 in whole numbers: 1080 gives 1920, while 480 gives
// 853. The product is an int, so it does not wrap at 16 bits, and the cast is there because braces
// refuse a narrowing value.
ChannelListEntryEx Entry(uint64_t chid, uint16_t resV, std::string ipv4 = "127.0.0.2", std::string ipv6 = "") {
  ChannelListEntryEx entry;
  entry.ipv4 = std::move(ipv4);
  entry.ipv6 = std::move(ipv6);
  entry.port = 3300;
  entry.chid = chid;
  entry.pchid = 7;
  entry.rchid = 7;
  entry.settings = {static_cast<uint16_t>(resV * 16 / 9), resV, 2000, 30, 2, 4, 128};
  return entry;
}

// The channel expected for an entry, each field carried over unchanged, so that tests can compare
// whole values.
ListedChannel Listed(const ChannelListEntryEx& e) {
  return ListedChannel{e.ipv4, e.ipv6, e.port, e.chid, e.pchid, e.rchid, e.settings};
}

// Order is kept, so comparing ids checks the sequence of the channels as well as which ones are
// there.
std::vector<uint64_t> Ids(const std::vector<ListedChannel>& channels) {
  std::vector<uint64_t> ids;
  for (const ListedChannel& c : channels) ids.push_back(c.chid);
  return ids;
}

// The reply body as the wire carries it: a count, then the entries as given.
std::vector<uint8_t> RawList(uint32_t count, const std::vector<ChannelListEntryEx>& entries) {
  qvl::ChannelListResExBody body{entries};
  qvl::BodyWriter writer;
  qvl::EncodeBody(body, writer);
  std::vector<uint8_t> bytes = writer.Take();
  // The encoder has put the true count in the first four bytes, high byte first. Overwriting them
  // makes the count disagree with the entries: a count of 3 over two entries starts 00 00 00 03.
  bytes[0] = static_cast<uint8_t>(count >> 24);
  bytes[1] = static_cast<uint8_t>(count >> 16);
  bytes[2] = static_cast<uint8_t>(count >> 8);
  bytes[3] = static_cast<uint8_t>(count);
  return bytes;
}

// Each test gets a running server. The helpers are static and take the server as a parameter, so
// the table tests can aim them at a separate server for each row.
class ChannelListExchange : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start("127.0.0.1")); }
  void TearDown() override { server.Stop(); }

  static qvl::ChannelListAsk Ask(const QvlServerImitation& server) {
    qvl::ChannelListAsk ask;
    ask.server.ipv4 = u"127.0.0.1";
    ask.server.port = server.port();
    // The three ids differ from one another in both halves, so a swapped id or a lost high half
    // shows in the request the server received.
    ask.chid = 0x1122334455667788ull;
    ask.pchid = 0x0102030405060708ull;
    ask.rchid = 0x0A0B0C0D0E0F1011ull;
    ask.options = 2;
    return ask;
  }
  static uint32_t Request(const QvlServerImitation& server, std::vector<ListedChannel>& out) {
    return qvl::RequestChannelList(Ask(server), qvl::ServerTimeouts{}, NeverStopped, nullptr, out);
  }

  QvlServerImitation server;
};

TEST_F(ChannelListExchange, TheRequestCarriesTheAskingChannel) {
  std::vector<ListedChannel> out;
  ASSERT_EQ(Request(server, out), 0u);
  const auto received = server.Messages(qvl::QvlMsg::QVL_CHANNEL_LIST_REQ_EX);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header.chid, 0x1122334455667788ull);
  // get_if gives null when the message was decoded to another body type, so the assertion must
  // come before the dereference.
  const auto* body = std::get_if<qvl::ChannelListReqExBody>(&received[0].message);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body, (qvl::ChannelListReqExBody{0x0102030405060708ull, 0x0A0B0C0D0E0F1011ull, 2}));
}

TEST_F(ChannelListExchange, RepliesTable) {
  struct Case {
    const char* name;
    std::vector<ChannelListEntryEx> list;
    std::optional<std::pair<uint16_t, std::vector<uint8_t>>> raw;  // sent instead of the list
    uint32_t result;
    std::vector<uint64_t> ids;  // what `out` holds afterwards; {99} is what it held before
  };
  constexpr uint16_t kListCode = qvl::QvlMsg::QVL_CHANNEL_LIST_RES_EX;
  const std::vector<ChannelListEntryEx> three = {Entry(1, 1080), Entry(2, 720), Entry(3, 480)};
  std::vector<ChannelListEntryEx> too_many;
  // One entry past the bound, each with its own id, so the refusal comes from the number of
  // entries and not from repeats.
  for (uint64_t id = 1; id <= qvl::kMaxListedChannels + 1; ++id) too_many.push_back(Entry(id, 720));
  // A bad entry and a bad reply end differently. Entries without a usable numeric address are
  // dropped and the call succeeds: 1 has a host name, 3 a malformed IPv6 beside a good IPv4, 4 no
  // address, so 2 and 5 remain. A wrong count, length or message code fails the whole reply. The
  // last row's four zero bytes would read as an empty list, so only its code can make it fail.
  const Case cases[] = {
      {"empty", {}, std::nullopt, 0, {}},
      {"three channels in the reply's order", three, std::nullopt, 0, {1, 2, 3}},
      {"a repeated id keeps its first entry", {Entry(5, 720), Entry(6, 480), Entry(5, 1080)}, std::nullopt, 0, {5, 6}},
      {"addresses must be numeric",
       {Entry(1, 720, "host.example"), Entry(2, 720, "127.0.0.3", "::1"), Entry(3, 720, "127.0.0.3", "fe80::zz"),
        Entry(4, 720, ""), Entry(5, 720, "", "::1")},
       std::nullopt,
       0,
       {2, 5}},
      {"more channels than the bound", too_many, std::nullopt, qvl::kResultInvalidLength, {99}},
      {"a count beyond the entries", {}, std::make_pair(kListCode, RawList(3, {Entry(1, 720), Entry(2, 480)})),
       qvl::kResultInvalidLength, {99}},
      {"a count not below the length", {}, std::make_pair(kListCode, RawList(200, {Entry(1, 720)})),
       qvl::kResultInvalidLength, {99}},
      {"an empty body", {}, std::make_pair(kListCode, std::vector<uint8_t>{}), qvl::kResultInvalidLength, {99}},
      {"another message", {}, std::make_pair(uint16_t{qvl::QvlMsg::QVL_LIST_RES_EX}, std::vector<uint8_t>(4, 0)),
       qvl::kResultUnexpectedMessage, {99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row keeps one row's reply from answering the next.
    QvlServerImitation row_server;
    ASSERT_TRUE(row_server.Start("127.0.0.1"));
    row_server.SetChannelList(qvl::ChannelListResExBody{c.list});
    if (c.raw) row_server.SetChannelListRaw(c.raw->first, c.raw->second);
    // Channel 99 is a marker: a success must replace it, even with an empty list, and a failure
    // must leave it in place.
    std::vector<ListedChannel> out = {Listed(Entry(99, 360))};
    EXPECT_EQ(Request(row_server, out), c.result);
    EXPECT_EQ(Ids(out), c.ids);
    // Each channel carries its entry whole.
    for (const ListedChannel& channel : c.result == 0 ? out : std::vector<ListedChannel>{}) {
      // The search stops at the first entry with the id. In the repeated-id row, channel 5 is
      // therefore compared with the 720 entry, and one built from the later 1080 entry would fail.
      const auto entry =
          std::find_if(c.list.begin(), c.list.end(), [&](const auto& e) { return e.chid == channel.chid; });
      ASSERT_NE(entry, c.list.end());
      EXPECT_TRUE(channel == Listed(*entry)) << channel.chid;
    }
  }
}

// The older reply: 30-byte entries with a binary IPv4 address and 32-bit ids.
TEST_F(ChannelListExchange, OlderRepliesTable) {
  // The address is a number with its first octet in the high byte, so 0x7F000002 is 127.0.0.2.
  // rchid has its top bit set, which would expose a sign extension when it is widened to 64 bits.
  auto old_entry = [](uint32_t ipv4, uint32_t chid, uint32_t pchid) {
    qvl::ChannelListEntry entry;
    entry.ipv4 = ipv4;
    entry.port = 3311;
    entry.chid = chid;
    entry.pchid = pchid;
    entry.rchid = 0x89ABCDEF;
    entry.settings = {640, 360, 800, 25, 2, 4, 64};
    return entry;
  };
  auto body_of = [](const std::vector<qvl::ChannelListEntry>& entries, std::optional<uint32_t> count = {}) {
    qvl::BodyWriter writer;
    qvl::EncodeBody(qvl::ChannelListResBody{entries}, writer);
    std::vector<uint8_t> bytes = writer.Take();
    if (count) {
      // The shift runs 24, 16, 8, 0, which writes the count high byte first.
      for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(*count >> (24 - 8 * i));
    }
    return bytes;
  };
  auto listed = [](const char* ipv4, uint64_t chid, uint64_t pchid) {
    return ListedChannel{ipv4, "", 3311, chid, pchid, 0x89ABCDEF, {640, 360, 800, 25, 2, 4, 64}};
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    uint32_t result;
    std::vector<ListedChannel> out;  // {99} is what it held before
  };
  const ListedChannel before = Listed(Entry(99, 360));
  std::vector<qvl::ChannelListEntry> too_many;
  for (uint32_t id = 1; id <= qvl::kMaxListedChannels + 1; ++id) too_many.push_back(old_entry(0x7F000002, id, 7));
  // Widening must not carry the sign: 0xFFFFFFFF becomes 4294967295, not a 64-bit -1. In the
  // repeated-id row the two entries differ in address and pchid, so the result shows which one was
  // kept.
  const Case cases[] = {
      {"empty", body_of({}), 0, {}},
      {"addresses as dotted text, ids widened with a zero high half",
       body_of({old_entry(0x7F000002, 0x80000001, 7), old_entry(0x7F00000A, 2, 0xFFFFFFFF)}),
       0,
       {listed("127.0.0.2", 0x80000001, 7), listed("127.0.0.10", 2, 0x00000000FFFFFFFFull)}},
      {"an address of 0 names no server", body_of({old_entry(0, 1, 7), old_entry(0x7F000003, 2, 7)}), 0,
       {listed("127.0.0.3", 2, 7)}},
      {"a repeated id keeps its first entry",
       body_of({old_entry(0x7F000002, 5, 7), old_entry(0x7F000003, 5, 8)}), 0, {listed("127.0.0.2", 5, 7)}},
      {"more channels than the bound", body_of(too_many), qvl::kResultInvalidLength, {before}},
      {"a count beyond the entries", body_of({old_entry(0x7F000002, 1, 7)}, 2), qvl::kResultInvalidLength, {before}},
      {"an entry cut short", [&] {
         // The count still says 1, but only 29 of the entry's 30 bytes are left.
         std::vector<uint8_t> bytes = body_of({old_entry(0x7F000002, 1, 7)});
         bytes.pop_back();
         return bytes;
       }(),
       qvl::kResultInvalidLength, {before}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QvlServerImitation row_server;
    ASSERT_TRUE(row_server.Start("127.0.0.1"));
    // The request is the same as for the newer reply; the message code of the answer selects the
    // older decoding.
    row_server.SetChannelListRaw(qvl::QvlMsg::QVL_CHANNEL_LIST_RES, c.body);
    std::vector<ListedChannel> out = {before};
    EXPECT_EQ(Request(row_server, out), c.result);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(ChannelListExchange, ADeadServerChangesNothing) {
  // Built before Stop, so that it holds the port the server was listening on.
  qvl::ChannelListAsk ask = Ask(server);
  server.Stop();
  std::vector<ListedChannel> out = {Listed(Entry(99, 360))};
  // Any failure code will do here; what counts is that the caller's list is untouched.
  EXPECT_NE(qvl::RequestChannelList(ask, qvl::ServerTimeouts{}, NeverStopped, nullptr, out), 0u);
  EXPECT_EQ(Ids(out), std::vector<uint64_t>{99});
}

// The result runs from the highest resolution to the lowest, and this channel stands in for a
// listed one of the same height.
TEST(ChannelListMergeTest, OneChannelPerVerticalResolution) {
  struct Case {
    const char* name;
    uint16_t own_resV;
    std::vector<std::pair<uint64_t, uint16_t>> listed;  // id, resV in the server's order
    std::vector<uint64_t> expected;                     // own id is 100
  };
  // With own at 720 against 360, 720 and 1080, channel 2 gives way and the result is 3, 100, 1.
  // Among listed channels of equal height the later one is kept: 1 and 2 both have 720, and 2
  // stays.
  const Case cases[] = {
      {"no server channels", 720, {}, {100}},
      {"own placed before the first not above it", 720, {{1, 360}, {2, 720}, {3, 1080}}, {3, 100, 1}},
      {"own highest: first", 1080, {{1, 360}, {2, 720}}, {100, 2, 1}},
      {"own lowest: last", 240, {{1, 360}, {2, 720}}, {2, 1, 100}},
      {"a resolution listed twice is taken once", 480, {{1, 720}, {2, 720}, {3, 1080}}, {3, 2, 100}},
      {"the server's record of this channel gives way to it", 720, {{100, 720}, {4, 1080}}, {4, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListedChannel own = Listed(Entry(100, c.own_resV));
    std::vector<ListedChannel> listed;
    for (auto [id, resV] : c.listed) listed.push_back(Listed(Entry(id, resV)));
    EXPECT_EQ(Ids(qvl::MergeByVerticalResolution(own, listed)), c.expected);
  }
}

TEST(ChannelListJsonTest, IntegerMembers) {
  struct Case {
    const char* json;
    std::optional<int64_t> expected;
  };
  // cJSON holds numbers as doubles, so past 2^53 digits are lost, while the same digits in a
  // string come through exactly. Numbers from 2^63 to below 2^64 wrap to the negative value with
  // the same 64 bits: 2^64 - 2048 gives -2048. Fractions are cut toward zero. In a string, leading
  // space is skipped and reading stops at the first character that is no digit; without digits the
  // result is 0, not an absent value.
  const Case cases[] = {
      {R"({"v":12})", 12},
      {R"({"v":-12.9})", -12},
      {R"({"v":9007199254740991})", 9007199254740991},
      {R"({"v":9007199254740993})", 9007199254740992},  // as near as the double holds it
      {R"({"v":9223372036854775808})", INT64_MIN},      // 2^63: the id 0x8000000000000000
      {R"({"v":18446744073709549568})", -2048},         // the largest double below 2^64
      {R"({"v":18446744073709551616})", std::nullopt},  // 2^64: no id
      {R"({"v":-9223372036854777856})", std::nullopt},
      {R"({"v":1e300})", std::nullopt},
      {R"({"v":"9007199254740993"})", 9007199254740993},
      {R"({"v":"9223372036854775807"})", INT64_MAX},
      {R"({"v":" 42abc"})", 42},
      {R"({"v":"abc"})", 0},
      {R"({"v":true})", std::nullopt},
      {R"({"v":null})", std::nullopt},
      {R"({"v":[1]})", std::nullopt},
      {R"({"w":1})", std::nullopt},  // no member
  };
  for (const Case& c : cases) {
    // The owner frees the tree on each way out of the loop body, a failed assertion included.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(c.json), cJSON_Delete);
    ASSERT_NE(root, nullptr) << c.json;
    // In the last row the lookup returns null, and the reader has to answer that with no value, as
    // it does for a bool, a null or an array.
    EXPECT_EQ(qvl::GetJSONValueInt64(cJSON_GetObjectItemCaseSensitive(root.get(), "v"), "v"), c.expected) << c.json;
  }
}

}  // namespace
