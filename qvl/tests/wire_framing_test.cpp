// The header codec, the code table and the header check.
#include <gtest/gtest.h>

#include <set>

#include "wire/message_dispatch.h"
#include "wire/message_framing.h"

namespace qvl {
namespace {

// Pins the header down at three levels: its exact byte layout, the table that maps codes to
// entries, and the checks that accept or refuse a decoded header. The tests build headers with
// MakeHeader and go both ways through the codec. The last one passes headers on to the message
// decoder, which is stricter about codes than the header check is.
TEST(WireHeader, TwentyBigEndianBytes) {
  QVL_MSG_HEADER header = MakeHeader(QvlMsg::QVL_VIEWER_START_EX, 0x0102030405060708ull, 0x0A0B0C0D, 3);
  auto wire = EncodeHeader(header);
  // In order: version, the byte given as 3, the code as two bytes, four zero bytes, the channel id
  // as eight and the length as four. The distinct digits of id and length reveal any swapped byte.
  const std::array<uint8_t, 20> expected = {0x40, 0x03, 0x00, 0x49, 0, 0, 0, 0, 0x01, 0x02,
                                            0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(DecodeHeader(wire), header);
  // One byte short of a header yields an empty result and no partly filled header.
  EXPECT_FALSE(DecodeHeader(std::span<const uint8_t>(wire).first(19)));
}

TEST(WireHeader, CodeTableHoldsTheSixtyFourCodesOnce) {
  std::set<uint16_t> codes;
  for (const MessageCodeInfo& info : MessageCodes()) {
    // insert reports false for a code already in the set, so a duplicate entry is named in the
    // failure.
    EXPECT_TRUE(codes.insert(info.code).second) << info.name;
    // Addresses are compared, so the lookup must return the table's own entry and not an equal
    // copy.
    EXPECT_EQ(FindMessageCode(info.code), &info);
  }
  EXPECT_EQ(codes.size(), 64u);
  // 76 and 265 lie within the range the header check accepts but have no entry, so callers must be
  // ready for null.
  EXPECT_EQ(FindMessageCode(76), nullptr);
  EXPECT_EQ(FindMessageCode(265), nullptr);
  EXPECT_EQ(FindMessageCode(QvlMsg::QVL_VIEWER_START_EX)->fixed_size, 32u);
  EXPECT_EQ(FindMessageCode(QvlMsg::QVL_LIST_RES_EX)->fixed_size, 20u);
}

TEST(WireHeader, CheckTable) {
  constexpr uint64_t kChannel = 0x0000000100000002ull;
  struct Case {
    const char* name;
    uint8_t version;
    uint16_t code;
    uint64_t chid;
    uint32_t length;
    uint64_t expected_chid;
    uint8_t expected_version;
    uint32_t limit;
    uint32_t result;
  };
  // The row with a wrong version, code 0 and an excessive length fixes the order: the version is
  // judged first and decides the result. The largest accepted length, 1048556, is 1 MiB less the
  // 20 header bytes; one more is refused. An all-ones id matches from either side, otherwise both
  // halves must agree.
  const Case cases[] = {
      {"ordinary", 0x40, QvlMsg::QVL_LIST_RES_EX, kChannel, 20, kChannel, 0x40, kPayloadLimit, kResultOk},
      {"version ?", '?', QvlMsg::QVL_LIST_RES_EX, kChannel, 20, kChannel, 0x40, kPayloadLimit, kResultWrongVersion},
      {"version before code", '?', 0, 0, kPayloadLimit + 1, kChannel, 0x40, kPayloadLimit, kResultWrongVersion},
      {"caller's version", 0x41, QvlMsg::QVL_LIST_RES_EX, kChannel, 20, kChannel, 0x41, kPayloadLimit, kResultOk},
      {"code 0", 0x40, 0, kChannel, 0, kChannel, 0x40, kPayloadLimit, kResultInvalidHeader},
      {"code 266", 0x40, 266, kChannel, 0, kChannel, 0x40, kPayloadLimit, kResultInvalidHeader},
      {"code 265 passes", 0x40, 265, kChannel, 0, kChannel, 0x40, kPayloadLimit, kResultOk},
      {"code 1 passes", 0x40, 1, kChannel, 0, kChannel, 0x40, kPayloadLimit, kResultOk},
      {"unknown code 76 passes", 0x40, 76, kChannel, 0, kChannel, 0x40, kPayloadLimit, kResultOk},
      {"chid all ones", 0x40, QvlMsg::ALERT, kAnyChannel, 4, kChannel, 0x40, kPayloadLimit, kResultOk},
      {"expected all ones", 0x40, QvlMsg::ALERT, 77, 4, kAnyChannel, 0x40, kPayloadLimit, kResultOk},
      {"high half differs", 0x40, QvlMsg::ALERT, 0x0000000200000002ull, 4, kChannel, 0x40, kPayloadLimit, kResultInvalidHeader},
      {"low half differs", 0x40, QvlMsg::ALERT, 0x0000000100000003ull, 4, kChannel, 0x40, kPayloadLimit, kResultInvalidHeader},
      {"length at the limit", 0x40, QvlMsg::QVL_VIDEO_DATA, kChannel, 1048556, kChannel, 0x40, kPayloadLimit, kResultOk},
      {"limit on a small object", 0x40, QvlMsg::QVL_VIDEO_DATA, kChannel, 1048556, kChannel, 0x40, kSmallPayloadLimit,
       kResultInvalidHeader},
      {"small limit", 0x40, QvlMsg::QVL_INFO_RES, kChannel, 131052, kChannel, 0x40, kSmallPayloadLimit, kResultOk},
      {"over the limit", 0x40, QvlMsg::QVL_VIDEO_DATA, kChannel, 1048557, kChannel, 0x40, kPayloadLimit, kResultInvalidHeader},
      {"length all ones", 0x40, QvlMsg::QVL_VIDEO_DATA, kChannel, 0xFFFFFFFF, kChannel, 0x40, kPayloadLimit,
       kResultInvalidHeader},
  };
  for (const Case& c : cases) {
    QVL_MSG_HEADER header = MakeHeader(c.code, c.chid, c.length, 0, c.version);
    header.reserved = 0xDEADBEEF;  // never examined
    EXPECT_EQ(CheckMsgEx(c.expected_chid, &header, c.expected_version, c.limit), c.result) << c.name;
    // CheckMsg takes no expected version, so only the rows that expect 0x40 can be held against
    // it.
    if (c.expected_version == 0x40) {
      EXPECT_EQ(CheckMsg(c.expected_chid, &header, c.limit), c.result) << c.name;
    }
  }
  // A null header is answered with an error instead of being read.
  EXPECT_EQ(CheckMsg(kChannel, nullptr), kResultInvalidArgument);
}

// A header that passes the check but names a code the protocol has no entry for is
// refused by the decoder.
TEST(WireHeader, CodesWithoutAnEntryAreRefusedByTheDecoder) {
  for (uint16_t code : {uint16_t{1}, uint16_t{76}, uint16_t{131}, uint16_t{265}}) {
    QVL_MSG_HEADER header = MakeHeader(code, kAnyChannel, 0);
    // Passing the check first proves that the refusal below comes from the decoder and not from
    // the header.
    ASSERT_EQ(CheckMsg(kAnyChannel, &header), kResultOk);
    EXPECT_EQ(DecodeMessage(header, {}).result, kResultUnexpectedMessage) << code;
  }
}

}  // namespace
}  // namespace qvl
