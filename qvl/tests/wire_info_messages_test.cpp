// The probe and member-list messages: golden bytes from the field lists, the probe length
// the answering side grants, the state text both ways, and the refusals of lying bodies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "wire_test_bytes.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using qvl_test::Bytes;

// Holds the encoder and decoder of the probe and member-list bodies to exact bytes, and tests the
// helpers that pick a probe length, build the answer and turn state into text and back. Build
// makes a whole message with its header, while DecodeBody takes a body alone and supplies a
// matching header. The golden cases therefore strip the header before decoding. The refusal cases
// keep the header length truthful, so that the counts inside the body are what gets caught.
constexpr uint64_t kChannel = 0x0102030405060708ull;

using qvl_test::Ascii;
using qvl_test::Concat;
using qvl_test::Hex;

// A failed build is recorded against the running test, but the bytes are still returned, so the
// caller's comparison runs as well.
Bytes Build(uint16_t code, const MessageBody& body) {
  Bytes out;
  EXPECT_EQ(BuildMessage(code, kChannel, body, out), kResultOk) << code;
  return out;
}

// The body in its own allocation of exactly its size, as the receive path holds it.
DecodeResult DecodeBody(uint16_t code, const Bytes& body) {
  // The storage is one zeroed byte longer than the body, and the span handed to the decoder leaves
  // that byte out. An empty body still has storage behind its pointer.
  auto owned = std::make_unique<uint8_t[]>(body.size() + 1);
  std::copy(body.begin(), body.end(), owned.get());
  return DecodeMessage(MakeHeader(code, kChannel, static_cast<uint32_t>(body.size())),
                       std::span<const uint8_t>(owned.get(), body.size()));
}

TEST(WireInfoMessages, GoldenRequestsAndAnswers) {
  struct Case {
    const char* name;
    uint16_t code;
    MessageBody body;
    Bytes wire;
  };
  // The text has 13 characters (0x0D). Without filler the body is 4 + 13 + 4 = 21 bytes (0x15);
  // with 3 filler bytes it is 4 + 13 + 4 + 4 + 3 = 28 (0x1C), as the headers below say.
  const std::string text = "FSEQ=1;LSEQ=2";
  const Case cases[] = {
      {"request without filler", QvlMsg::QVL_INFO_REQ, InfoReqBody{0, 0},
       Hex("40 00 0058 00000000 0102030405060708 00000004  00000000")},
      {"request naming a length", QvlMsg::QVL_INFO_REQ, InfoReqBody{3, 8192},
       Hex("40 00 0058 00000000 0102030405060708 00000008  00000003 00002000")},
      {"answer without filler: 8 + L", QvlMsg::QVL_INFO_RES, InfoResBody{text, 0, 0},
       Concat({Hex("40 00 0059 00000000 0102030405060708 00000015  0000000D"), Ascii(text), Hex("00000000")})},
      {"answer with filler: 12 + L + N", QvlMsg::QVL_INFO_RES, InfoResBody{text, 3, 3},
       Concat({Hex("40 00 0059 00000000 0102030405060708 0000001C  0000000D"), Ascii(text),
               Hex("00000003 00000003 FFFFFF")})},
      {"member-list request", QvlMsg::QVL_MEMBER_LIST_REQ, MemberListReqBody{0x11223344},
       Hex("40 00 005F 00000000 0102030405060708 00000004  11223344")},
      {"member-list request _EX", QvlMsg::QVL_MEMBER_LIST_REQ_EX, MemberListReqExBody{0x1122334455667788ull},
       Hex("40 00 006A 00000000 0102030405060708 00000008  1122334455667788")},
      {"empty member list", QvlMsg::QVL_MEMBER_LIST_RES_EX, MemberListResExBody{},
       Hex("40 00 006B 00000000 0102030405060708 00000004  00000000")},
      {"member list", QvlMsg::QVL_MEMBER_LIST_RES, MemberListResBody{{{0x7F000002, 3301, 0x10, 0xAABBCCDD}}},
       Hex("40 00 0060 00000000 0102030405060708 00000010  00000001 7F000002 0CE5 0010 AABBCCDD")},
  };
  // Every row is checked in both directions, so an encoder and a decoder sharing the same mistake
  // would still fail on the golden bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(Build(c.code, c.body), c.wire) << c.name;
    DecodeResult decoded = DecodeBody(c.code, Bytes(c.wire.begin() + kHeaderSize, c.wire.end()));
    EXPECT_EQ(decoded.result, kResultOk) << c.name;
    EXPECT_EQ(decoded.message.body, c.body) << c.name;
  }
}

TEST(WireInfoMessages, ExtendedMemberEntryLayout) {
  QVL_PEER_ENTRY_EX entry{"127.0.0.3", "::1", 3302, 0, 0x8000000000000010ull, 0x0102030405060708ull};
  Bytes wire = Build(QvlMsg::QVL_MEMBER_LIST_RES_EX, MemberListResExBody{{entry}});
  // An entry is 16 + 64 bytes of text, two 16-bit fields and two 64-bit fields, 100 bytes in all,
  // after the 4-byte count.
  ASSERT_EQ(wire.size(), kHeaderSize + 4 + 100);
  Bytes ipv4_field = Ascii("127.0.0.3");
  // Short texts are padded with zeros to the full width of their field, which keeps the later
  // fields at fixed offsets.
  ipv4_field.resize(16, 0);
  Bytes ipv6_field = Ascii("::1");
  ipv6_field.resize(64, 0);
  EXPECT_EQ(Bytes(wire.begin() + kHeaderSize, wire.end()),
            Concat({Hex("00000001"), ipv4_field, ipv6_field, Hex("0CE6 0000 8000000000000010 0102030405060708")}));
}

TEST(WireInfoMessages, ProbeLengthGranted) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t wanted;
    uint32_t granted;
  };
  // No filler flag means no bytes, even when a length is named. With the flag, a missing, zero or
  // too large length falls back to the second argument, 65536, and 8192 is granted as asked.
  const Case cases[] = {
      {"flags 0", 0, 0, 0},
      {"filler without a length", kInfoFlagPayload, 0, 65536},
      {"length 8192", kInfoFlagPayload | kInfoFlagLength, 8192, 8192},
      {"length 0", kInfoFlagPayload | kInfoFlagLength, 0, 65536},
      {"length over the parameter", kInfoFlagPayload | kInfoFlagLength, 100000, 65536},
      {"length without filler", kInfoFlagLength, 8192, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseProbeLength(InfoReqBody{c.flags, c.wanted}, 65536), c.granted) << c.name;
}

TEST(WireInfoMessages, AnswerFillerStaysWithinThePayloadLimit) {
  InfoResBody fits = MakeInfoRes("A=1", 65536);
  EXPECT_EQ(fits.probe_length, 65536u);
  EXPECT_EQ(fits.filler_length, 65536u);
  // A parameter asking for more than the message object holds is cut so that P still
  // names the bytes that follow.
  InfoResBody cut = MakeInfoRes("A=1", 0x7FFFFFFF);
  // The fields around the filler take 12 bytes and the text \"A=1\" takes 3, so 15 bytes of the
  // limit are already spent.
  EXPECT_EQ(cut.probe_length, kPayloadLimit - 15);
  Bytes wire;
  EXPECT_EQ(BuildMessage(QvlMsg::QVL_INFO_RES, kChannel, cut, wire), kResultOk);
  // The cut answer fills the limit to the last byte, making the whole message exactly 1 MiB with
  // its header.
  EXPECT_EQ(wire.size(), kHeaderSize + kPayloadLimit);
}

TEST(WireInfoMessages, StateTextBothWays) {
  InfoState state{3000, 5000, 2, 1, 10, 20, 0x8000000000000000ull, 0xFFFFFFF0u};
  CQVLString text = MakeInfoStateText(state);
  // The top-bit attribute is printed as a signed 64-bit number and so comes out negative, whereas
  // the index is printed unsigned. Reading back must restore the same bits in both.
  EXPECT_EQ(text.text(),
            "FSEQ=3000;LSEQ=5000;DEPTH=2;NSERVING=1;UCPU=10;UMEM=20;ATTR=-9223372036854775808;ISPINDEX=4294967280");
  InfoState read;
  ReadInfoState(text, read);
  EXPECT_EQ(read, state);

  // A key that the text lacks keeps the value read before.
  InfoState kept = state;
  // 7 differs from the index in the earlier text, so a value left over from that read could not
  // pass for a kept one.
  kept.isp = 7;
  ReadInfoState(CQVLString("FSEQ=10;LSEQ=20"), kept);
  EXPECT_EQ(kept.isp, 7u);
  EXPECT_EQ(kept.first_seq, 10);
  EXPECT_EQ(kept.last_seq, 20);
  EXPECT_EQ(kept.depth, 2);
}

TEST(WireInfoMessages, LyingBodiesAreRefused) {
  struct Case {
    const char* name;
    uint16_t code;
    Bytes body;
    uint32_t result;
  };
  // Lengths are tested against the body size and then against the bytes really left: a text length
  // of 6 is below the 8-byte body, yet only 4 bytes follow it. A probe length is compared with the
  // body size alone, so 7 passes in an 8-byte body without filler and 8 does not. Two plain
  // entries need 24 bytes after the count and one extended entry needs 100, so 23 and 99 are
  // refused.
  const Case cases[] = {
      {"request naming a length it lacks", QvlMsg::QVL_INFO_REQ, Hex("00000003"), kResultInvalidLength},
      {"text length equal to the body length", QvlMsg::QVL_INFO_RES, Hex("00000008 00000000"), kResultInvalidLength},
      {"negative text length", QvlMsg::QVL_INFO_RES, Hex("FFFFFFFF 00000000"), kResultInvalidLength},
      {"text past the body", QvlMsg::QVL_INFO_RES, Hex("00000006 4142 0000"), kResultInvalidLength},
      {"probe length equal to the body length", QvlMsg::QVL_INFO_RES, Hex("00000000 00000008"), kResultInvalidLength},
      {"negative probe length", QvlMsg::QVL_INFO_RES, Hex("00000000 80000000"), kResultInvalidLength},
      {"probe length below the body length", QvlMsg::QVL_INFO_RES, Hex("00000000 00000007"), kResultOk},
      // An answering side without memory for the filler sends N = 0 and no filler; its P
      // then names bytes that are not there, and the prober takes no sample from it.
      {"filler that could not be allocated", QvlMsg::QVL_INFO_RES, Hex("00000000 00002000 00000000"), kResultInvalidLength},
      {"member count equal to the body length", QvlMsg::QVL_MEMBER_LIST_RES, Hex("00000004"), kResultInvalidLength},
      {"negative member count", QvlMsg::QVL_MEMBER_LIST_RES_EX, Concat({Hex("FFFFFFFF"), Bytes(200, 0)}), kResultInvalidLength},
      {"last entry cut short", QvlMsg::QVL_MEMBER_LIST_RES, Concat({Hex("00000002"), Bytes(23, 0)}), kResultInvalidLength},
      {"last _EX entry cut short", QvlMsg::QVL_MEMBER_LIST_RES_EX, Concat({Hex("00000001"), Bytes(99, 0)}), kResultInvalidLength},
      {"short _EX request", QvlMsg::QVL_MEMBER_LIST_REQ_EX, Bytes(7, 0), kResultInvalidLength},
  };
  for (const Case& c : cases) {
    DecodeResult decoded = DecodeBody(c.code, c.body);
    EXPECT_EQ(decoded.result, c.result) << c.name;
    // A refused list must not expose entries read before the fault was found. The body still holds
    // the list type, or std::get would throw.
    if (c.code == QvlMsg::QVL_MEMBER_LIST_RES && c.result != kResultOk) {
      EXPECT_TRUE(std::get<MemberListResBody>(decoded.message.body).entries.empty()) << c.name;
    }
  }
}

TEST(WireInfoMessages, AnswerReadsTheFillerWithoutItsCount) {
  // Filler bytes are taken as they come; the declared count is not believed.
  DecodeResult decoded = DecodeBody(QvlMsg::QVL_INFO_RES, Concat({Hex("00000000 00000004 00010000"), Bytes(4, 0)}));
  ASSERT_EQ(decoded.result, kResultOk);
  const auto& body = std::get<InfoResBody>(decoded.message.body);
  EXPECT_EQ(body.probe_length, 4u);
  // The length comes from the bytes present, so a large declared count cannot inflate it.
  EXPECT_EQ(body.filler_length, 4u);
}

}  // namespace
}  // namespace qvl
