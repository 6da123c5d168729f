// Message bodies: golden bytes from the field lists, a round trip of every code the
// engine builds, and the refusals of short or lying bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "wire_test_bytes.h"
#include "settings/isp_table.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using qvl_test::Bytes;

using qvl_test::Ascii;
using qvl_test::Concat;
using qvl_test::Hex;

// Uses EXPECT, not ASSERT, because a function that returns a value cannot hold an ASSERT. A
// refused build is therefore reported with its code, and the caller still goes on with whatever
// bytes are in out.
Bytes Build(uint16_t code, uint64_t chid, const MessageBody& body, uint8_t param = 0) {
  Bytes out;
  EXPECT_EQ(BuildMessage(code, chid, body, out, param), kResultOk) << code;
  return out;
}

// Decodes a whole message the way the receive path does: header, check, body.
DecodeResult Receive(const Bytes& wire, uint64_t expected_chid = kAnyChannel) {
  auto header = DecodeHeader(wire);
  EXPECT_TRUE(header);
  // With the default expected id, kAnyChannel, the check accepts a message for another channel id,
  // which is how the golden tests read back messages built for kChannel.
  EXPECT_EQ(CheckMsg(expected_chid, &*header), kResultOk);
  // The body in its own allocation, so that a read past it is a sanitizer error.
  auto body = std::make_unique<uint8_t[]>(wire.size() - kHeaderSize + 1);
  std::copy(wire.begin() + kHeaderSize, wire.end(), body.get());
  // The span leaves out the spare byte of the allocation. Its size has to equal the length in the
  // header, because DecodeMessage refuses a body of any other size.
  return DecodeMessage(*header, std::span<const uint8_t>(body.get(), wire.size() - kHeaderSize));
}

// Takes a bare body, so a test can hand in bytes that BuildMessage would not produce. The header
// is made with the body's true length, so the comparison of header length and body size passes and
// a refusal in the tests below comes from the body's own contents. CheckMsg is not run here.
DecodeResult DecodeBody(uint16_t code, const Bytes& body) {
  auto owned = std::make_unique<uint8_t[]>(body.size() + 1);
  std::copy(body.begin(), body.end(), owned.get());
  return DecodeMessage(MakeHeader(code, kAnyChannel, static_cast<uint32_t>(body.size())),
                       std::span<const uint8_t>(owned.get(), body.size()));
}

// The two halves differ, so a swap of the halves or of the byte order shows up in the golden
// bytes, where the id reads 00000001 00000002.
constexpr uint64_t kChannel = 0x0000000100000002ull;

// Besides the cookie the body has 32 bytes: 4 of cookie length, 12 of password, 4 of bandwidth, 2
// of port, 2 of zeros and 8 of attributes. With the 69-byte cookie that makes 101, the 0x65 at the
// end of the header. The password field keeps its twelfth byte zero, so a long password is cut to
// 11 characters.
TEST(WireGolden, ViewerStartEx) {
  ViewerStartExBody start;
  start.cookie = "RZ_CU=a;TS=b;QVL_RELAY=p1:1700000000:0123456789abcdef0123456789abcdef";
  start.password = "fifteen-chars!!";  // only the first 11 bytes travel
  start.up_bandwidth = 4096;
  start.port = 12001;
  start.attributes = 0x0000000100008000ull;
  const Bytes cookie = Ascii(start.cookie);
  // The lengths 0x45 and 0x65 below are written by hand for this cookie. If its text is edited,
  // the test stops here instead of reporting a long byte difference.
  ASSERT_EQ(cookie.size(), 69u);
  const Bytes expected = Concat({
      Hex("40 02 0049 00000000 00000001 00000002 00000065"),  // param: the start attempt; 69 + 32 bytes
      Hex("00000045"), cookie,                                  // 69 bytes of cookie
      Ascii("fifteen-cha"), Hex("00"),
      Hex("00001000"),  // kbit/s
      Hex("2EE1"),      // port 12001
      Hex("0000"),
      Hex("00000001 00008000"),
  });
  EXPECT_EQ(Build(QvlMsg::QVL_VIEWER_START_EX, kChannel, start, 2), expected);
}

// An empty cookie leaves only its zero length, and the fields after it move up directly behind
// that. The empty password still takes its 12 zero bytes, so the length is the bare 32, or 0x20.
// kAnyChannel travels as all ones.
TEST(WireGolden, ViewerStartExWithoutLoginOrPassword) {
  ViewerStartExBody start;
  start.up_bandwidth = 1;
  const Bytes expected = Concat({Hex("40 00 0049 00000000 FFFFFFFF FFFFFFFF 00000020"), Hex("00000000"),
                                 Bytes(12, 0), Hex("00000001 0000 0000 0000000000000000")});
  EXPECT_EQ(Build(QvlMsg::QVL_VIEWER_START_EX, kAnyChannel, start), expected);
}

TEST(WireGolden, ListReqExAndViewerStopEx) {
  // The eight bytes of the session id all differ, so a misplaced byte cannot go unnoticed. The
  // list request has nothing but the id, 8 bytes; the stop adds a 32-bit reason field after it and
  // so has 12, or 0x0C.
  EXPECT_EQ(Build(QvlMsg::QVL_LIST_REQ_EX, kChannel, ListReqExBody{0x1122334455667788ull}),
            Hex("40 00 0067 00000000 00000001 00000002 00000008 1122334455667788"));
  EXPECT_EQ(Build(QvlMsg::QVL_VIEWER_STOP_EX, kChannel, ViewerStopExBody{0x1122334455667788ull, 7}),
            Hex("40 00 004D 00000000 00000001 00000002 0000000C 1122334455667788 00000007"));
  // The plain forms carry the low 32 bits of the session id.
  EXPECT_EQ(Build(QvlMsg::QVL_LIST_REQ, kChannel, ListReqBody{0x55667788}),
            Hex("40 00 0051 00000000 00000001 00000002 00000004 55667788"));
}

// Both texts are chosen to reach the end of their fields. The first has exactly 16 characters and
// leaves no room for a closing zero, and the second has 70 characters, of which 64 travel. An
// entry is 16 + 64 bytes of text, 2 of port, 2 of flags, 8 of attributes and 8 of channel id, 100
// in all.
TEST(WireGolden, PeerEntryExFieldsAndFullTexts) {
  QVL_PEER_ENTRY_EX entry{"255.255.255.255x", std::string(70, 'f'), 3300, kRedirectFlagMigrate, kPeerAttrServer, 9};
  RedirectInfoExBody redirect{{entry}};
  Bytes wire = Build(QvlMsg::QVL_REDIRECT_INFO_EX, kChannel, redirect);
  ASSERT_EQ(wire.size(), 20u + 4 + 100);
  const Bytes expected_entry = Concat({Ascii("255.255.255.255x"), Bytes(64, 'f'), Hex("0CE4 0001"),
                                       Hex("0000000000000010 0000000000000009")});
  // The first 24 bytes skipped are the 20-byte header and the 4-byte entry count.
  EXPECT_EQ(Bytes(wire.begin() + 24, wire.end()), expected_entry);
  // A text that fills its field reads back as the whole field.
  DecodeResult decoded = Receive(wire);
  // Has to be an ASSERT: on a refused body, at(0) below could throw instead of giving a readable
  // failure.
  ASSERT_EQ(decoded.result, kResultOk);
  const auto& back = std::get<RedirectInfoExBody>(decoded.message.body).entries.at(0);
  EXPECT_EQ(back.ipv4, "255.255.255.255x");
  EXPECT_EQ(back.ipv6, std::string(64, 'f'));
}

// A channel description both block forms carry whole: one media type with its format
// block, and the streamer list its bropt bit announces.
wire::ParsedBlock SampleBlock() {
  // Fills one block that Samples copies into both the plain and the Ex records, so the two forms
  // are tested on the same contents.
  wire::ParsedBlock block;
  ::QVL_CHANNEL_INFO& info = block.info.get();
  std::strcpy(info.title, "round trip");
  std::strcpy(info.desc, "both forms");
  // This bit and the extension text set at the end belong together; change one and the other has
  // to follow.
  info.bropt = wire::kBroptStreamerList | 0x10;
  info.cat = 3;
  info.maxVw = 200;
  info.profileID = 7;
  info.resH = 640;
  info.resV = 360;
  info.fps = 30;
  // Three separate allocations hang from the info: an array with one pointer, the type it points
  // to, and the format bytes. mediaTypeCount and formatLength have to match them. calloc zeroes
  // the first two, so the fields of the type that are not set here compare as zero after the round
  // trip.
  info.mediaTypes = static_cast<QVL_MEDIA_TYPE**>(std::calloc(1, sizeof(QVL_MEDIA_TYPE*)));
  info.mediaTypes[0] = static_cast<QVL_MEDIA_TYPE*>(std::calloc(1, sizeof(QVL_MEDIA_TYPE)));
  info.mediaTypeCount = 1;
  QVL_MEDIA_TYPE& type = *info.mediaTypes[0];
  type.majorType.data1 = 0x73646976;
  type.fixedSizeSamples = 1;
  type.sampleSize = 4096;
  type.reserved = 9;
  type.format = static_cast<uint8_t*>(std::malloc(3));
  // Three bytes without a closing zero: the format is measured by formatLength and is not a C
  // string.
  std::memcpy(type.format, "fmt", 3);
  type.formatLength = 3;
  block.extension = "s1|s2|";
  return block;
}

// One record per code this layer parses; the other codes the engine builds travel as
// bytes whose layout another layer owns.
std::vector<std::pair<uint16_t, MessageBody>> Samples() {
  QVL_PEER_ENTRY plain{0x7F000001, 3300, 0x10, 0xAABBCCDD};
  QVL_PEER_ENTRY_EX ex{"127.0.0.2", "::1", 3301, 1, 0x10, 0x0102030405060708ull};
  ChannelSettings settings{640, 360, 800, 30, 2, 44, 128};
  const wire::ParsedBlock block = SampleBlock();
  // Many Ex records use ids above 32 bits, so that a field cut to 32 bits is noticed: 0x100000005
  // would come back as 5. The two peer list replies differ on purpose, one with trailing list
  // attributes and one without. The order of the records does not matter, since the round trip
  // looks them up by code; if a code is listed twice, the later record is the one sent.
  return {
      {QvlMsg::ALERT, AlertBody{0xE0000101}},
      {QvlMsg::QVL_VIEWER_START, ViewerStartBody{"RZ_CU=a", "pw", 100, 12000, 0x8000}},
      {QvlMsg::QVL_VIEWER_START_EX, ViewerStartExBody{"RZ_CU=a", "pw", 100, 12000, 0x10000}},
      {QvlMsg::QVL_VIEWER_STOP, ViewerStopBody{5, 1}},
      {QvlMsg::QVL_VIEWER_STOP_EX, ViewerStopExBody{0x100000005ull, 2}},
      {QvlMsg::QVL_SYS_NOTIFY, SysNotifyBody{1000, SysNotifyBody::kHoldOn, "held"}},
      {QvlMsg::QVL_CONV_REQ, ConvReqBody{2, 123456789}},
      {QvlMsg::QVL_CONV_RES, ConvResBody{987654321}},
      {QvlMsg::QVL_IP_INFO_REQ, IpInfoReqBody{3}},
      {QvlMsg::QVL_IP_INFO_RES, IpInfoResBody{3, 0, 0, "kornet", true, "127.0.0.1", "::1"}},
      {QvlMsg::NEG_START_EX, NegStartExBody{12345}},
      {QvlMsg::QVL_LIST_REQ, ListReqBody{7}},
      {QvlMsg::QVL_LIST_REQ_EX, ListReqExBody{0x700000007ull}},
      {QvlMsg::QVL_LIST_RES, ListResBody{1, 600, {plain, plain}, 1u}},
      {QvlMsg::QVL_LIST_RES_EX, ListResExBody{1, 0x100000000ull, {ex}, std::nullopt}},
      {QvlMsg::QVL_REDIRECT_INFO, RedirectInfoBody{{plain}}},
      {QvlMsg::QVL_REDIRECT_INFO_EX, RedirectInfoExBody{{ex, ex}}},
      {QvlMsg::QVL_CHANNEL_LIST_REQ, ChannelListReqBody{1, 2, 3}},
      {QvlMsg::QVL_CHANNEL_LIST_REQ_EX, ChannelListReqExBody{0x100000001ull, 0x200000002ull, 0x20}},
      {QvlMsg::QVL_CHANNEL_LIST_RES, ChannelListResBody{{{0x7F000001, 3300, 1, 2, 3, settings}}}},
      {QvlMsg::QVL_CHANNEL_LIST_RES_EX,
       ChannelListResExBody{{{"127.0.0.3", "", 3300, 0x10000000Aull, 0x10000000Bull, 0x10000000Cull, settings}}}},
      {QvlMsg::QVL_INFO_REQ, InfoReqBody{kInfoFlagPayload | kInfoFlagLength, 8192}},
      {QvlMsg::QVL_INFO_RES, InfoResBody{"FSEQ=1;LSEQ=2", 16, 16}},
      {QvlMsg::QVL_MEMBER_LIST_REQ, MemberListReqBody{7}},
      {QvlMsg::QVL_MEMBER_LIST_REQ_EX, MemberListReqExBody{0x700000007ull}},
      {QvlMsg::QVL_MEMBER_LIST_RES, MemberListResBody{{plain}}},
      {QvlMsg::QVL_MEMBER_LIST_RES_EX, MemberListResExBody{{ex, ex}}},
      {QvlMsg::QVL_CHANNEL_INFO, wire::ChannelInfoBody{{{1, 2, 3}, "127.0.0.1", "", block}}},
      {QvlMsg::QVL_CHANNEL_INFO_EX,
       wire::ChannelInfoExBody{{{0x100000001ull, 0x100000002ull, 0x100000003ull}, "127.0.0.1", "::1", block}}},
      {QvlMsg::QVL_BROADCAST_START, wire::BroadcastStartBody{{7, "RZ_CU=a", "pw", block}}},
      {QvlMsg::QVL_BROADCAST_START_EX, wire::BroadcastStartExBody{{0x100000007ull, "RZ_CU=a", "pw", block}}},
      {QvlMsg::QVL_BROADCAST_INFO, wire::BroadcastInfoMessage{6, "CAT=1;TITLE=x"}},
      {QvlMsg::QVL_BROADCAST_STOP_EX, wire::BroadcastStopExBody{0xE0000021}},
      {QvlMsg::QVL_CHANNEL_ID_REQ, wire::ChannelIdReqBody{0x10}},
      {QvlMsg::QVL_CHANNEL_ID_REQ_EX, wire::ChannelIdReqExBody{0x20}},
      {QvlMsg::QVL_CHANNEL_ID_RES, wire::ChannelIdResBody{0xA1B2C3D4}},
      {QvlMsg::QVL_CHANNEL_ID_RES_EX, wire::ChannelIdResExBody{0x0102030405060708ull}},
      {QvlMsg::QVL_SVC_REQ, SvcReqBody{1, 0xF, 2, 3}},
      {QvlMsg::QVL_SVC_REQ_EX, SvcReqExBody{0x100000001ull, 0xF, 0x200000002ull, 3}},
      {QvlMsg::QVL_SVC_RES, SvcResBody{4}},
      {QvlMsg::QVL_SVC_ACK, SvcAckBody{0xFFFFFFFF}},
      {QvlMsg::QVL_SVC_STOP, SvcStopBody{}},
      {QvlMsg::QVL_MEMBER_INFO, MemberInfoBody{7, 0x7F000001, 3300, 0x1010, 2, 800, 5, 12, 100, 200, 1, 3}},
      {QvlMsg::QVL_MEMBER_INFO_EX,
       MemberInfoExBody{0x700000007ull, "127.0.0.1", "::1", 3300, 0x11000, 2, 800, 5, 12, 0x100000064ll, 0x1000000C8ll, 1, 3}},
      {QvlMsg::QVL_PEER_NOTIFY, PeerNotifyBody{7, kPeerNotifyEvent, "BWUP=1"}},
      {QvlMsg::QVL_PEER_NOTIFY_EX, PeerNotifyExBody{0x700000007ull, kPeerNotifyEvent, "BWUP=1;IPV6="}},
      {QvlMsg::QVL_PEER_INFO, PeerInfoBody{1, "127.0.0.1", "::1"}},
      {QvlMsg::QVL_SVC_ADD, SvcAddBody{1, 0x4, 600}},
      {QvlMsg::QVL_SVC_ADD_EX, SvcAddExBody{0x100000001ull, 0x4, 0x200000002ull}},
      {QvlMsg::QVL_SVC_DEL, SvcDelBody{1, 0x8}},
      {QvlMsg::QVL_SVC_DEL_EX, SvcDelExBody{0x100000001ull, 0x8}},
  };
}

// Walks the code table rather than the samples, so a new code marked as built is tested as soon as
// it is in the table. If the decoder gives that code a typed body, it also needs a record in
// Samples: the raw filler would not compare equal, because variants that hold different types are
// unequal.
TEST(WireRoundTrip, EveryCodeBuiltReadsBackAsBuilt) {
  auto samples = Samples();
  for (const MessageCodeInfo& info : MessageCodes()) {
    MessageBody body = RawBody{Bytes(info.fixed_size, 0x5A)};
    for (const auto& [code, record] : samples) {
      if (code == info.code) body = record;
    }
    // Leaves out a code only when the engine does not build it and no sample exists. A code that
    // has a sample is tested even if it is not marked as built.
    if (!info.built && std::holds_alternative<RawBody>(body)) continue;
    Bytes wire = Build(info.code, kChannel, body, 9);
    DecodeResult decoded = Receive(wire, kChannel);
    EXPECT_EQ(decoded.result, kResultOk) << info.name;
    // The 9 is the param given to Build, and the length counts the body without the 20 header
    // bytes.
    EXPECT_EQ(decoded.message.header, MakeHeader(info.code, kChannel, static_cast<uint32_t>(wire.size() - 20), 9))
        << info.name;
    EXPECT_EQ(decoded.message.body, body) << info.name;
  }
  // Guards the table itself: a record filed under the wrong code would otherwise be tested as a
  // message it does not belong to.
  for (const auto& [code, record] : samples) EXPECT_EQ(CodeOf(record), code);
}

TEST(WireRoundTrip, BuilderRefusesAnotherCodeOrAnOversizedBody) {
  // The three bytes are a marker. Both refusals have to leave them in place, which shows that the
  // builder does not clear or partly fill the output before it has accepted the message.
  Bytes out = {1, 2, 3};
  // The Ex body does not belong to the plain code, so the type of the body has to match the code
  // and not only its size.
  EXPECT_EQ(BuildMessage(QvlMsg::QVL_LIST_REQ, kChannel, ListReqExBody{1}, out), kResultUnexpectedMessage);
  // The limit is passed in by the caller here, and the body is one byte above it.
  EXPECT_EQ(BuildMessage(QvlMsg::QVL_VIDEO_DATA, kChannel, RawBody{Bytes(kSmallPayloadLimit + 1)}, out, 0, kProtocolVersion,
                         kSmallPayloadLimit),
            kResultInvalidLength);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

// Every code with a fixed part refuses a body one byte shorter, reading nothing past it
// (the body sits in its own allocation); a body that differs from the header's length is
// refused too.
TEST(WireRefusal, BodiesShorterThanTheirFixedPart) {
  for (const MessageCodeInfo& info : MessageCodes()) {
    // A code without a fixed part has no shorter body to try, and the subtraction below would go
    // under zero.
    if (info.fixed_size == 0) continue;
    EXPECT_EQ(DecodeBody(info.code, Bytes(info.fixed_size - 1, 0)).result, kResultInvalidLength) << info.name;
  }
  // Four bytes are a whole alert body, so the refusal here comes only from the header, which
  // announces eight.
  QVL_MSG_HEADER header = MakeHeader(QvlMsg::ALERT, kAnyChannel, 8);
  Bytes four(4);
  EXPECT_EQ(DecodeMessage(header, four).result, kResultInvalidLength);
  // The empty body does not match the announced length either, yet the result is the header error
  // and not the length error. The payload limit is thus tested before the body size is compared.
  EXPECT_EQ(DecodeMessage(MakeHeader(QvlMsg::QVL_VIDEO_DATA, kAnyChannel, kPayloadLimit + 1), {}).result, kResultInvalidHeader);
}

// Most of these bodies pass the test for their fixed part and go wrong only through a length or
// count inside. The accepted cases mark the other side of a limit, such as a notice of length 4
// with exactly four characters next to one of length 5.
TEST(WireRefusal, LengthsInsideBodies) {
  struct Case {
    const char* name;
    uint16_t code;
    Bytes body;
    uint32_t result;
  };
  const Bytes entry_ex(100, 0);
  // The first cookie case has 32 bytes, enough for the fixed part, but a cookie of 1 byte would
  // need 33. In the second, the length plus 32 would wrap to 31 in 32-bit arithmetic and seem to
  // fit in the 44 bytes. A redirect list has to hold every entry it counts: 199 bytes for two
  // entries of 100 are refused. A peer list may count far more entries than it holds and is still
  // accepted.
  const Case cases[] = {
      {"cookie longer than the body", QvlMsg::QVL_VIEWER_START_EX, Concat({Hex("00000001"), Bytes(28, 0)}),
       kResultInvalidLength},
      {"cookie length all ones", QvlMsg::QVL_VIEWER_START_EX, Concat({Hex("FFFFFFFF"), Bytes(40, 0)}), kResultInvalidLength},
      {"notice text past the end", QvlMsg::QVL_SYS_NOTIFY, Concat({Bytes(12, 0), Hex("00000005"), Ascii("four")}),
       kResultInvalidLength},
      {"notice text fits", QvlMsg::QVL_SYS_NOTIFY, Concat({Bytes(12, 0), Hex("00000004"), Ascii("four")}), kResultOk},
      {"notice length negative", QvlMsg::QVL_SYS_NOTIFY, Concat({Bytes(12, 0), Hex("80000000"), Ascii("four")}),
       kResultInvalidLength},
      {"isp name past the end", QvlMsg::QVL_IP_INFO_RES, Concat({Bytes(8, 0), Hex("00000002"), Ascii("x")}),
       kResultInvalidLength},
      {"redirect count negative", QvlMsg::QVL_REDIRECT_INFO_EX, Concat({Hex("FFFFFFFF"), entry_ex}), kResultInvalidLength},
      {"redirect count equal to the length", QvlMsg::QVL_REDIRECT_INFO, Concat({Hex("00000010"), Bytes(12, 0)}),
       kResultInvalidLength},
      {"redirect entry cut short", QvlMsg::QVL_REDIRECT_INFO_EX, Concat({Hex("00000002"), entry_ex, Bytes(99, 0)}),
       kResultInvalidLength},
      {"redirect empty", QvlMsg::QVL_REDIRECT_INFO_EX, Hex("00000000"), kResultOk},
      {"channel list count not below the length", QvlMsg::QVL_CHANNEL_LIST_RES_EX, Concat({Hex("00000004")}),
       kResultInvalidLength},
      {"channel list empty", QvlMsg::QVL_CHANNEL_LIST_RES_EX, Hex("00000000"), kResultOk},
      {"peer list count larger than the entries", QvlMsg::QVL_LIST_RES_EX, Concat({Bytes(16, 0), Hex("7FFFFFFF"), entry_ex}),
       kResultOk},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeBody(c.code, c.body).result, c.result) << c.name;
}

// A refused body leaves the caller's record as it was: a handler never sees half of one.
// The entry lists are left out; their bodies say what a refusal keeps.
TEST(WireRefusal, RefusedBodyLeavesTheRecordAsItWas) {
  for (const auto& [code, record] : Samples()) {
    // The whole encoded body is the source of the shorter ones; each pass of the inner loop hands
    // over only its first cut bytes.
    const Bytes body = EncodeBody(record);
    // The visit supplies the concrete type of the record, which picks the matching ParseBody
    // overload. The lambda gets its own copy of code, which is a structured binding in the loop.
    std::visit(
        [&, code = code](const auto& sample) {
          using Body = std::decay_t<decltype(sample)>;
          // Raw bodies have no fields to compare, and the requires test finds the entry lists by
          // their member named entries, so a new list type is left out without a change here.
          if constexpr (!std::is_same_v<Body, RawBody> && !requires { sample.entries; }) {
            for (size_t cut = 0; cut < body.size(); ++cut) {
              // A new record for each cut, so that nothing written by an earlier parse can affect
              // the comparison.
              Body out;
              auto owned = std::make_unique<uint8_t[]>(cut + 1);
              std::copy(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut), owned.get());
              // Some shortened bodies are valid, because certain messages may end before an
              // optional part. Only the refused ones have to leave the record at its defaults.
              if (ParseBody(std::span<const uint8_t>(owned.get(), cut), out) != kResultOk) {
                EXPECT_EQ(out, Body{}) << code << " cut at " << cut;
              }
            }
          }
        },
        record);
  }
}

TEST(WireRefusal, ChannelListCutShortKeepsTheEntriesBeforeTheCut) {
  // An entry takes 118 bytes here. Three are announced, two are whole, and the third lacks its
  // last byte.
  Bytes body = Concat({Hex("00000003"), Bytes(118 * 2, 0), Bytes(117, 0)});
  DecodeResult decoded = DecodeBody(QvlMsg::QVL_CHANNEL_LIST_RES_EX, body);
  // The refusal and the two entries come together, so a caller has to look at the result and
  // cannot take a filled list as a sign of success.
  EXPECT_EQ(decoded.result, kResultInvalidLength);
  EXPECT_EQ(std::get<ChannelListResExBody>(decoded.message.body).entries.size(), 2u);
}

// Unlike a redirect, this reply is accepted when its count and its bytes disagree, and the test
// fixes what is then read.
TEST(WirePeerList, OnlyWholeEntriesAndTheTrailingAttributes) {
  const Bytes head = Hex("0000000000000001 0000000000000258");
  // Nine characters and 7 zeros fill the first address field, 64 zeros the second, and 20 bytes of
  // numbers follow, which makes the 100 bytes of one entry.
  const Bytes entry = Concat({Ascii("127.0.0.1"), Bytes(7 + 64, 0), Hex("0CE4 0000 0000000000000000 0000000000000005")});
  struct Case {
    const char* name;
    Bytes body;
    size_t entries;
    std::optional<uint32_t> attributes;
  };
  // The attributes are read only when all the counted entries are there and four more bytes
  // follow. With a count of 2 and a single entry, the last four bytes belong to an unfinished
  // second entry and are dropped. Three leftover bytes are too few and are ignored.
  const Case cases[] = {
      {"ends after the entries", Concat({head, Hex("00000001"), entry}), 1, std::nullopt},
      {"attribute 1 follows", Concat({head, Hex("00000001"), entry, Hex("00000001")}), 1, 1u},
      {"a fragment of three bytes", Concat({head, Hex("00000001"), entry, Hex("000000")}), 1, std::nullopt},
      {"count larger than the entries", Concat({head, Hex("00000002"), entry, Hex("00000001")}), 1, std::nullopt},
      {"count zero", Concat({head, Hex("00000000")}), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    DecodeResult decoded = DecodeBody(QvlMsg::QVL_LIST_RES_EX, c.body);
    ASSERT_EQ(decoded.result, kResultOk) << c.name;
    const auto& list = std::get<ListResExBody>(decoded.message.body);
    EXPECT_EQ(list.first_seq, 1u) << c.name;
    EXPECT_EQ(list.last_seq, 600u) << c.name;
    EXPECT_EQ(list.entries.size(), c.entries) << c.name;
    // The optional keeps a reply without attributes apart from one whose attributes are zero.
    EXPECT_EQ(list.list_attributes, c.attributes) << c.name;
  }
  // A reply shorter than its fixed part does nothing.
  EXPECT_EQ(DecodeBody(QvlMsg::QVL_LIST_RES, Bytes(11, 0)).result, kResultInvalidLength);
}

// The address block is 16 + 64 = 80 bytes and follows the name, whose length of 6 is the last
// number in the head. The first number is 3 where the addresses are read and 1 where they are not,
// so the bit of value 2 decides.
TEST(WireIpInfo, AddressesOnlyWithTheirFlagAndAllEightyBytes) {
  const Bytes head = Hex("00000003 0000 0000 00000006");
  const Bytes addresses = Concat({Ascii("127.0.0.9"), Bytes(7, 0), Ascii("::9"), Bytes(61, 0)});
  // Ignores the result code on purpose: what matters here is whether the addresses were taken, and
  // an incomplete block only switches them off.
  auto decode = [](const Bytes& body) { return std::get<IpInfoResBody>(DecodeBody(QvlMsg::QVL_IP_INFO_RES, body).message.body); };
  IpInfoResBody full = decode(Concat({head, Ascii("kornet"), addresses}));
  EXPECT_TRUE(full.has_addresses);
  EXPECT_EQ(full.ipv4, "127.0.0.9");
  EXPECT_EQ(full.ipv6, "::9");
  EXPECT_EQ(LookupISPIndex(full.isp_name), 3u);
  EXPECT_FALSE(decode(Concat({head, Ascii("kornet"), Bytes(addresses.begin(), addresses.end() - 1)})).has_addresses);
  EXPECT_FALSE(decode(Concat({Hex("00000001 0000 0000 00000006"), Ascii("kornet"), addresses})).has_addresses);
  // Zero is the answer for a name not in the table, so it cannot be told from a real index unless
  // callers keep it for unknown names.
  EXPECT_EQ(LookupISPIndex("nowhere"), 0u);
  EXPECT_EQ(LookupISPIndex("cj-hellovision"), 7u);
}

// The family is given as 4 or 6, and a valid literal of the other family is refused. The text has
// to match to its last character, so a trailing space or line end fails, as does the three-part
// form that inet_aton would accept.
TEST(WireAddresses, OnlyNumericLiteralsAreConnectAddresses) {
  struct Case {
    const char* text;
    int family;
    bool numeric;
  };
  const Case cases[] = {
      {"127.0.0.1", 4, true},   {"127.0.0.1 ", 4, false}, {"localhost", 4, false}, {"evil.example", 4, false},
      {"1.2.3", 4, false},      {"", 4, false},          {"::1", 6, true},        {"fe80::1", 6, true},
      {"::1", 4, false},        {"127.0.0.1", 6, false}, {"1.2.3.4\r\n", 4, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNumericAddress(c.text, c.family), c.numeric) << c.text;
  EXPECT_EQ(Ipv4Text(0x7F000001), "127.0.0.1");
}

}  // namespace
}  // namespace qvl
