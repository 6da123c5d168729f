// Bodies around the channel information block: the server's reply, the broadcast start,
// the description update with its text, and the stop and channel-id messages. Golden
// bytes come from the field lists; each body is parsed from an exact-size copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/broadcast_messages.h"
#include "wire/message_framing.h"

namespace {

using namespace qvl::wire;
using qvl::kPayloadLimit;
using qvl::kResultInvalidHeader;
using qvl::kResultInvalidLength;
using Bytes = std::vector<uint8_t>;

// The most significant byte comes first, so a value of 6 with width 4 gives 0, 0, 0, 6. The width
// may be at most 8, since a 64-bit value cannot be shifted by 64 or more.
Bytes BigEndian(uint64_t value, size_t width) {
  Bytes bytes(width);
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  return bytes;
}

Bytes Text(const std::string& text, size_t width) {
  // The field is padded with zeros up to its width. A text may fill it completely and then has no
  // terminator, but it must not be longer, as the copy takes its whole size.
  Bytes bytes(width, 0);
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  // The parts are laid end to end with no padding, so the golden bodies read like the field lists.
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A record with one media type; its block form is checked byte by byte elsewhere.
struct SampleRecord {
  uint8_t format[6] = {1, 2, 3, 4, 5, 6};
  QVL_MEDIA_TYPE type{};
  // The record points into itself: the info at types, types at type, and type at format. A copy
  // would still point at the members of the original, so the tests use each sample in place.
  QVL_MEDIA_TYPE* types[1] = {&type};
  QVL_CHANNEL_INFO info{};
  SampleRecord() {
    type.majorType.data1 = 0x73646976;
    type.formatLength = sizeof format;
    type.format = format;
    std::strcpy(info.uniqid, "uniq");
    std::strcpy(info.title, "Title");
    // The streamer bit makes the block carry whatever extension text is passed to Block.
    info.bropt = kBroptStreamerList | 0x800;
    info.qV = 1500;
    info.mediaTypeCount = 1;
    info.mediaTypes = types;
  }
  Bytes Block(BlockForm form, const std::string& extension) const {
    qvl::BodyWriter out;
    WriteChannelInfoBlock(info, form, extension, out);
    return out.Take();
  }
};

TEST(ChannelInfoMessages, ChannelInfoExFromTheServerFillsIdsAddressesAndRecord) {
  const SampleRecord sample;
  // The part before the block takes 104 bytes: three ids of 8, then address fields of 16 and 64.
  const Bytes golden = Join({BigEndian(0x1111, 8), BigEndian(0x2222, 8), BigEndian(0x0000000300000004, 8),
                             Text("192.0.2.7", 16), Text("2001:db8::7", 64), sample.Block(BlockForm::kCurrent, "s|")});
  ChannelInfoReply reply;
  ASSERT_EQ(ParseChannelInfoEx(golden, reply), 0u);
  EXPECT_EQ(reply.ids.parentChannelId, 0x1111u);
  EXPECT_EQ(reply.ids.rootChannelId, 0x2222u);
  EXPECT_EQ(reply.ids.sessionId, 0x0000000300000004u);
  EXPECT_EQ(reply.ipv4, "192.0.2.7");
  EXPECT_EQ(reply.ipv6, "2001:db8::7");
  const QVL_CHANNEL_INFO& info = reply.block.info.get();
  EXPECT_STREQ(info.uniqid, "uniq");
  EXPECT_EQ(uint16_t{info.qV}, 1500);
  ASSERT_EQ(uint32_t{info.mediaTypeCount}, 1u);
  EXPECT_EQ(info.mediaTypes[0]->majorType.data1, 0x73646976u);
  EXPECT_EQ(reply.block.extension, "s|");

  Bytes rebuilt;
  // Building from the parsed parts must give the same bytes again, so nothing in the reply was
  // lost or reordered.
  ASSERT_EQ(BuildChannelInfoEx(reply.ids, reply.ipv4, reply.ipv6, info, *reply.block.extension, rebuilt), 0u);
  EXPECT_EQ(rebuilt, golden);
}

TEST(ChannelInfoMessages, AddressTextsAreTakenOnlyAsNumericLiterals) {
  const SampleRecord sample;
  struct Case {
    std::string ipv4, ipv6, wantIpv4, wantIpv6;
  };
  // A text that merely begins with a valid address is dropped whole, and so is one with a trailing
  // space. The 16 characters fill the IPv4 field to its end, so reading on for a terminator would
  // run into the IPv6 field.
  const Case kCases[] = {
      {"192.0.2.7", "", "192.0.2.7", ""},
      {"", "::1", "", "::1"},
      {"evil.example", "host.example", "", ""},
      {"1.2.3.4\r\nX: y", "::1 ", "", ""},
      {"1234567890123456", "", "", ""},  // 16 characters, no terminator
      {"::1", "10.0.0.1", "", ""},       // each family in its own field
  };
  for (const Case& c : kCases) {
    const Bytes body = Join({Bytes(24, 0), Text(c.ipv4, 16), Text(c.ipv6, 64), sample.Block(BlockForm::kCurrent, "")});
    ChannelInfoReply reply;
    // A bad address does not refuse the reply. The text is left empty and the rest is still
    // parsed.
    ASSERT_EQ(ParseChannelInfoEx(body, reply), 0u) << c.ipv4;
    EXPECT_EQ(reply.ipv4, c.wantIpv4) << c.ipv4;
    EXPECT_EQ(reply.ipv6, c.wantIpv6) << c.ipv6;
  }
}

TEST(ChannelInfoMessages, PlainChannelInfoWidensIdsAndSpellsTheBinaryAddress) {
  const SampleRecord sample;
  // The fixed part has 16 bytes: three ids of 4 and the address as four raw bytes. The root id
  // 0xFFFFFFFF has to widen with zeros above it, not as a negative number.
  const Bytes golden = Join({BigEndian(0x81, 4), BigEndian(0xFFFFFFFF, 4), BigEndian(7, 4), Bytes{198, 51, 100, 9},
                             sample.Block(BlockForm::kOlder, "streamers")});
  ChannelInfoReply reply;
  ASSERT_EQ(ParseChannelInfo(golden, reply), 0u);
  EXPECT_EQ(reply.ids.parentChannelId, 0x81u);
  EXPECT_EQ(reply.ids.rootChannelId, 0xFFFFFFFFu);
  EXPECT_EQ(reply.ids.sessionId, 7u);
  EXPECT_EQ(reply.ipv4, "198.51.100.9");
  EXPECT_EQ(reply.ipv6, "");
  EXPECT_STREQ(reply.block.info.get().uniqid, "");
  EXPECT_STREQ(reply.block.info.get().title, "Title");
  EXPECT_EQ(reply.block.extension, "streamers");

  Bytes rebuilt;
  ASSERT_EQ(BuildChannelInfo(reply.ids, reply.ipv4, reply.block.info.get(), *reply.block.extension, rebuilt), 0u);
  EXPECT_EQ(rebuilt, golden);
}

TEST(ChannelInfoMessages, RepliesShorterThanTheirFixedPartAreRefused) {
  const SampleRecord sample;
  const Bytes ex = Join({Bytes(104, 0), sample.Block(BlockForm::kCurrent, "x")});
  const Bytes plain = Join({Bytes(16, 0), sample.Block(BlockForm::kOlder, "x")});
  // The lengths sit on the borders: 103 is one short of the fixed part, 104 has no block at all,
  // 104 + 919 lacks the last byte of the block's fixed 920, and the final one loses a byte of the
  // streamer text.
  for (size_t length : {size_t{0}, size_t{3}, size_t{24}, size_t{103}, size_t{104}, size_t{104 + 919}, ex.size() - 1}) {
    const Bytes body(ex.begin(), ex.begin() + static_cast<std::ptrdiff_t>(length));
    ChannelInfoReply reply;
    EXPECT_EQ(ParseChannelInfoEx(body, reply), kResultInvalidLength) << length;
  }
  // The same borders for the plain reply, with a fixed part of 16 and an older block of 724 bytes
  // before its media types.
  for (size_t length : {size_t{0}, size_t{15}, size_t{16 + 723}, plain.size() - 1}) {
    const Bytes body(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(length));
    ChannelInfoReply reply;
    EXPECT_EQ(ParseChannelInfo(body, reply), kResultInvalidLength) << length;
  }
}

TEST(ChannelInfoMessages, BroadcastStartExCarriesIdCookiePasswordAndBlock) {
  const SampleRecord sample;
  const std::string cookie = "RZ_CU=a;TS=1;CAST_TOKEN=t";
  // The cookie has its length in front of it, while the password takes a fixed 12 bytes. The block
  // therefore starts at an offset that depends on the cookie.
  const Bytes golden = Join({BigEndian(0x0102030405060708, 8), BigEndian(cookie.size(), 4), Of(cookie),
                             Text("ABCDEFGHIJK", 12), sample.Block(BlockForm::kCurrent, "s1|s2|")});
  Bytes body;
  // A longer password goes out as its first 11 bytes and a zero.
  ASSERT_EQ(BuildBroadcastStartEx(0x0102030405060708, cookie, "ABCDEFGHIJKLMNO", sample.info, "s1|s2|", body), 0u);
  EXPECT_EQ(body, golden);

  BroadcastStart start;
  ASSERT_EQ(ParseBroadcastStartEx(body, start), 0u);
  EXPECT_EQ(start.rootChannelId, 0x0102030405060708u);
  EXPECT_EQ(start.cookie, cookie);
  // The password comes back cut to 11 bytes, since the twelfth byte of its field is kept for the
  // zero.
  EXPECT_EQ(start.password, "ABCDEFGHIJK");
  EXPECT_STREQ(start.block.info.get().title, "Title");
  EXPECT_EQ(start.block.extension, "s1|s2|");
}

TEST(ChannelInfoMessages, PlainBroadcastStartCarriesTheLowIdAndTheOlderBlock) {
  const SampleRecord sample;
  // The low half of the id 0x0102030405060708 is 0x05060708. An empty cookie leaves just its zero
  // length word, and an empty password still takes its 12 bytes.
  const Bytes golden = Join({BigEndian(0x05060708, 4), BigEndian(0, 4), Bytes(12, 0), sample.Block(BlockForm::kOlder, "")});
  Bytes body;
  ASSERT_EQ(BuildBroadcastStart(0x0102030405060708, "", "", sample.info, "", body), 0u);
  EXPECT_EQ(body, golden);
  BroadcastStart start;
  ASSERT_EQ(ParseBroadcastStart(body, start), 0u);
  EXPECT_EQ(start.rootChannelId, 0x05060708u);
  EXPECT_EQ(start.cookie, "");
  EXPECT_EQ(start.password, "");
  // The streamer bit is set in the sample, but an empty list counts as no list.
  EXPECT_FALSE(start.block.extension.has_value());

  // A cookie length past the body is refused.
  Bytes lying = body;
  // Byte 4 is the top byte of the cookie length, right after the 4-byte id. The length becomes
  // 0xFF000000, far beyond the body.
  lying[4] = 0xFF;
  EXPECT_EQ(ParseBroadcastStart(lying, start), kResultInvalidLength);
}

TEST(ChannelInfoMessages, BroadcastStartParamIsTheSubStreamCountUpTo32) {
  // The result is a single byte, so the count is limited before it is narrowed. A plain cast would
  // turn 1000 into 232 and -4 into 252.
  const std::pair<int32_t, uint8_t> kCases[] = {{1, 1}, {20, 20}, {32, 32}, {33, 32}, {1000, 32}, {0, 0}, {-4, 0}};
  for (const auto& [count, param] : kCases) EXPECT_EQ(BroadcastStartParam(count), param) << count;
}

TEST(ChannelInfoMessages, BroadcastInfoCarriesSequenceAndText) {
  const std::string text = "CAT=1;TITLE=x";
  const Bytes golden = Join({BigEndian(6, 4), BigEndian(text.size(), 4), Of(text)});
  Bytes body;
  ASSERT_EQ(BuildBroadcastInfo(6, text, body), 0u);
  EXPECT_EQ(body, golden);
  BroadcastInfoMessage message;
  ASSERT_EQ(ParseBroadcastInfo(body, message), 0u);
  EXPECT_EQ(message.sequence, 6u);
  EXPECT_EQ(message.text, text);

  struct Case {
    const char* name;
    Bytes body;
    uint32_t result;
  };
  // Bytes after the text are tolerated, so a length of 1 over "ab" passes, but a length of 3 does
  // not. At 0xFFFFFFFF, adding the 8 bytes in front would wrap to 7 in 32 bits, and a check
  // written that way would accept it.
  const Case kCases[] = {
      {"empty text", Join({BigEndian(7, 4), BigEndian(0, 4)}), 0},
      {"text shorter than the body", Join({BigEndian(7, 4), BigEndian(1, 4), Of("ab")}), 0},
      {"text one past the body", Join({BigEndian(7, 4), BigEndian(3, 4), Of("ab")}), kResultInvalidLength},
      {"text length at its maximum", Join({BigEndian(7, 4), BigEndian(0xFFFFFFFF, 4)}), kResultInvalidLength},
      {"no length", BigEndian(7, 4), kResultInvalidLength},
      {"nothing", {}, kResultInvalidLength},
  };
  for (const Case& c : kCases) {
    BroadcastInfoMessage parsed;
    EXPECT_EQ(ParseBroadcastInfo(c.body, parsed), c.result) << c.name;
  }
}

TEST(ChannelInfoMessages, TheUpdateTextIsWrittenWithAllTwelveKeysInOrder) {
  BroadcastInfo info;
  info.cat = 1;
  info.maxVw = 200;
  info.maxWarning = 5;
  // This needs more than 32 bits: 4294967296 + 2048 is written in decimal as 4294969344.
  info.bropt = 0x100000800;
  info.resH = 640;
  info.resV = 360;
  info.qV = 800;
  info.fps = 30;
  info.playlist = -1;
  // The semicolon separates the pieces, so inside a value it has to be escaped, here as %3b. Left
  // plain, it would end the title after "a".
  info.title = "a;b";
  info.desc = "";
  info.password = "p w";
  EXPECT_EQ(FormatBroadcastInfoText(info),
            "CAT=1;MV=200;MAXWARNING=5;BOPT=4294969344;RESHOR=640;RESVER=360;QUALITYV=800;FPS=30;PLAYLIST=-1;"
            "TITLE=a%3bb;DESC=;PWD=p%20w");
  // Reading back must also restore the empty description as present but empty. "DESC=" is not an
  // empty piece, so the search goes on to PWD behind it.
  EXPECT_EQ(ParseBroadcastInfoText(FormatBroadcastInfoText(info)), info);
}

TEST(ChannelInfoMessages, TheUpdateTextIsReadAsFieldTextsAreRead) {
  struct Case {
    const char* text;
    std::optional<int32_t> fps;
    std::optional<std::string> title;
  };
  // A missing key leaves the field without a value, while a key whose text has no digits gives 0.
  // Numbers too large for 32 bits stop at 2147483647. A plus sign is read as a space, although the
  // writer spells a space as %20.
  const Case kCases[] = {
      {"RESHOR=640;FPS=30", 30, std::nullopt},
      {"XFPS=30;TITLE=t", std::nullopt, "t"},            // keys match whole, at the start of a piece
      {"FPS=1;FPS=2", 1, std::nullopt},                  // the first match wins
      {"CAT=1;;FPS=2;TITLE=t", std::nullopt, std::nullopt},  // an empty piece ends the search
      {"FPS=12abc", 12, std::nullopt},
      {"FPS=abc", 0, std::nullopt},
      {"FPS=-7", -7, std::nullopt},
      {"FPS=99999999999", 2147483647, std::nullopt},
      {"TITLE=a+b", std::nullopt, "a b"},
      {"TITLE=a%2Bb", std::nullopt, "a+b"},
      {"TITLE=a%00b", std::nullopt, "a"},  // a decoded zero ends the text
      {"TITLE=%e2%82%ac", std::nullopt, "\xe2\x82\xac"},
  };
  for (const Case& c : kCases) {
    const BroadcastInfo info = ParseBroadcastInfoText(c.text);
    EXPECT_EQ(info.fps, c.fps) << c.text;
    EXPECT_EQ(info.title, c.title) << c.text;
  }
}

TEST(ChannelInfoMessages, StopAndChannelIdBodies) {
  EXPECT_EQ(BuildBroadcastStopEx(0xE0000021), (Bytes{0xE0, 0x00, 0x00, 0x21}));
  EXPECT_EQ(BuildChannelIdRequest(0x10), (Bytes{0, 0, 0, 0x10}));
  EXPECT_EQ(BuildChannelIdResponse(0xA1B2C3D4), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(BuildChannelIdResponseEx(0x0102030405060708), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  uint32_t word = 0;
  uint64_t id = 0;
  ASSERT_EQ(ParseBroadcastStopEx(BuildBroadcastStopEx(0xE0000022), word), 0u);
  EXPECT_EQ(word, 0xE0000022u);
  ASSERT_EQ(ParseChannelIdRequest(BuildChannelIdRequest(3), word), 0u);
  EXPECT_EQ(word, 3u);
  // The 4-byte id fills a 64-bit result, so 0xFFFFFFFF must come out with zeros in the upper half.
  ASSERT_EQ(ParseChannelIdResponse(BuildChannelIdResponse(0xFFFFFFFF), id), 0u);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  // A value with nearly all 64 bits set shows that this form does not narrow the id.
  ASSERT_EQ(ParseChannelIdResponseEx(BuildChannelIdResponseEx(~0ull - 1), id), 0u);
  EXPECT_EQ(id, ~0ull - 1);

  // Three and seven bytes are each one short of the 4-byte word and the 8-byte id.
  const Bytes three = {1, 2, 3};
  const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(ParseBroadcastStopEx(three, word), kResultInvalidLength);
  EXPECT_EQ(ParseChannelIdRequest(three, word), kResultInvalidLength);
  EXPECT_EQ(ParseChannelIdResponse(three, id), kResultInvalidLength);
  EXPECT_EQ(ParseChannelIdResponseEx(seven, id), kResultInvalidLength);
}

TEST(ChannelInfoMessages, BodiesPastThePayloadLimitAreNotBuilt) {
  SampleRecord sample;
  Bytes body;
  // The cookie alone is as long as the limit, so the fields around it push the body over. The
  // output must stay empty after the refusal.
  EXPECT_EQ(BuildBroadcastStartEx(1, std::string(kPayloadLimit, 'c'), "", sample.info, "", body), kResultInvalidHeader);
  EXPECT_TRUE(body.empty());
  // The 104 bytes in front, the block's fixed 920 and this text already reach the limit exactly.
  // The media type and the list's length word then exceed it.
  const std::string streamers(kPayloadLimit - 104 - 920, 's');
  EXPECT_EQ(BuildChannelInfoEx({}, "", "", sample.info, streamers, body), kResultInvalidHeader);
  // The sequence and the length take 8 bytes. A text of the limit minus 7 is therefore one byte
  // too many, and the limit minus 8 in the next call fills the body exactly and is built.
  EXPECT_EQ(BuildBroadcastInfo(1, std::string(kPayloadLimit - 7, 't'), body), kResultInvalidHeader);
  EXPECT_EQ(BuildBroadcastInfo(1, std::string(kPayloadLimit - 8, 't'), body), 0u);
}

}  // namespace
