// The member information and peer notification bodies against whole golden bytes, and
// the notification text against whole texts.
#include <gtest/gtest.h>

#include <string>

#include "wire_test_bytes.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using qvl_test::Ascii;
using qvl_test::Bytes;
using qvl_test::Concat;
using qvl_test::Hex;

// Checks that member information and notification bodies encode to fixed bytes and read back to
// equal values, and that notification text carries just the keys its fields call for. Encode and
// Decode work on bodies without a header; Decode makes one with the true body size. The plain
// member form varies in length with a bit of its attribute, so several tests build it from shared
// byte pieces around that field. The text tests derive variants from one filled set of fields.
Bytes Encode(const MessageBody& body) { return EncodeBody(body); }

DecodeResult Decode(uint16_t code, const Bytes& body) {
  return DecodeMessage(MakeHeader(code, 1, static_cast<uint32_t>(body.size())), body);
}

// These 10 bytes come before the 16-bit attribute and the 28 bytes of figures after it, so a test
// can vary the attribute alone.
const Bytes kPlainHead = Hex(
    "00000007 7F000001 0CE4");  // peer id 7, 127.0.0.1, port 3300
const Bytes kPlainFigures = Hex(
    "00000002 00000320 00000005 0000000C 00000064 000000C8 00000001");  // version .. depth

TEST(MemberInfoMessages, PlainFormIsFortyBytesOrFortyFourWithTheIsp) {
  // The isp value 9 is set here, but bit 12 of the attribute is clear, so it is not written: 10 +
  // 2 + 28 = 40 bytes.
  MemberInfoBody plain{7, 0x7F000001, 3300, 0x0010, 2, 800, 5, 12, 100, 200, 1, 9};
  EXPECT_EQ(Encode(plain), Concat({kPlainHead, Hex("0010"), kPlainFigures}));
  // 0x1010 adds bit 12, and the same 9 now follows as four more bytes.
  plain.attribute = 0x1010;
  const Bytes with_isp = Concat({kPlainHead, Hex("1010"), kPlainFigures, Hex("00000009")});
  EXPECT_EQ(Encode(plain), with_isp);

  DecodeResult decoded = Decode(QvlMsg::QVL_MEMBER_INFO, with_isp);
  ASSERT_EQ(decoded.result, kResultOk);
  EXPECT_EQ(std::get<MemberInfoBody>(decoded.message.body), plain);
}

TEST(MemberInfoMessages, PlainFormReadsTheIspOnlyFromAFortyFourByteBodyWithBitTwelve) {
  struct Case {
    const char* name;
    const char* attribute;
    Bytes tail;
    uint32_t isp;
  };
  // Bit and length must agree before the index is read. Anything else is still accepted, with the
  // index left at 0, even a 48-byte body that has the bit set and a 9 in the right place.
  const Case cases[] = {
      {"bit 12, 44 bytes", "1000", Hex("00000009"), 9},
      {"bit 12, 40 bytes", "1000", {}, 0},
      {"no bit 12, 44 bytes", "0010", Hex("00000009"), 0},
      {"bit 12, 48 bytes", "1000", Hex("00000009 00000009"), 0},
  };
  for (const Case& c : cases) {
    DecodeResult decoded = Decode(QvlMsg::QVL_MEMBER_INFO, Concat({kPlainHead, Hex(c.attribute), kPlainFigures, c.tail}));
    ASSERT_EQ(decoded.result, kResultOk) << c.name;
    EXPECT_EQ(std::get<MemberInfoBody>(decoded.message.body).isp_index, c.isp) << c.name;
  }
}

TEST(MemberInfoMessages, ExFormCarriesBothTextsAndSixtyFourBitFields) {
  // With no terminator in the field, the reader has to stop at the field's width of 64 and not
  // search for a zero.
  const std::string ipv6(64, 'a');  // fills its field without a terminator
  // 0x100000064 does not fit in 32 bits and -1 must become eight FF bytes, so a narrowed field
  // would show in the golden bytes.
  MemberInfoExBody ex{0x0102030405060708ull, "203.0.113.5", ipv6, 3300, 0x1000, 2, 800, 5, 11,
                      0x100000064ll, -1, 1, 9};
  const Bytes golden = Concat({Hex("0102030405060708"), Ascii("203.0.113.5"), Bytes(5, 0), Ascii(ipv6),
                               Hex("0CE4 0000 0000000000001000 00000002 00000320 00000005 0000000B"),
                               Hex("0000000100000064 FFFFFFFFFFFFFFFF 00000001 00000009")});
  // The layout adds up to 140 bytes; checking the golden data first keeps a slip in the test apart
  // from a fault in the encoder.
  ASSERT_EQ(golden.size(), kMemberInfoExLength);
  EXPECT_EQ(Encode(ex), golden);
  DecodeResult decoded = Decode(QvlMsg::QVL_MEMBER_INFO_EX, golden);
  ASSERT_EQ(decoded.result, kResultOk);
  EXPECT_EQ(std::get<MemberInfoExBody>(decoded.message.body), ex);
}

// Each body is one byte short of its smallest layout: 40 for the plain form, 140 for the extended
// one, and 4 + 16 + 64 = 84 for peer information.
TEST(MemberInfoMessages, BodiesShorterThanTheirLayoutAreRefused) {
  EXPECT_EQ(Decode(QvlMsg::QVL_MEMBER_INFO, Bytes(39, 0)).result, kResultInvalidLength);
  EXPECT_EQ(Decode(QvlMsg::QVL_MEMBER_INFO_EX, Bytes(139, 0)).result, kResultInvalidLength);
  EXPECT_EQ(Decode(QvlMsg::QVL_PEER_INFO, Bytes(83, 0)).result, kResultInvalidLength);
}

TEST(PeerNotifyMessages, NotificationBodiesAndTheirTextLength) {
  const Bytes ex = Concat({Hex("0000000700000009 00000080 00000006"), Ascii("BWUP=1")});
  EXPECT_EQ(Encode(PeerNotifyExBody{0x700000009ull, kPeerNotifyEvent, "BWUP=1"}), ex);
  // The plain form carries a 32-bit id, so its text length sits four bytes earlier than in the
  // extended form.
  EXPECT_EQ(Encode(PeerNotifyBody{9, kPeerNotifyEvent, "BWUP=1"}),
            Concat({Hex("00000009 00000080 00000006"), Ascii("BWUP=1")}));
  Bytes long_text = ex;
  // Offset 15 is the low byte of the text length, after the 8-byte id, the 4-byte event and the
  // length's three upper bytes.
  long_text[15] = 7;  // one byte more than the body holds
  EXPECT_EQ(Decode(QvlMsg::QVL_PEER_NOTIFY_EX, long_text).result, kResultInvalidLength);
}

TEST(PeerNotifyMessages, PeerInformationTexts) {
  // The empty text is 16 zero bytes, and the 11-character one is padded with 53 zeros to fill 64.
  const Bytes body = Concat({Hex("00000001"), Bytes(16, 0), Ascii("2001:db8::5"), Bytes(53, 0)});
  DecodeResult decoded = Decode(QvlMsg::QVL_PEER_INFO, body);
  ASSERT_EQ(decoded.result, kResultOk);
  EXPECT_EQ(std::get<PeerInfoBody>(decoded.message.body), (PeerInfoBody{1, "", "2001:db8::5"}));
  EXPECT_EQ(Encode(PeerInfoBody{1, "", "2001:db8::5"}), body);
}

TEST(PeerNotifyMessages, TextFieldsFollowTheirConditions) {
  PeerNotifyFields viewer;
  viewer.upload_kbps = 900;
  viewer.download_kbps = 4000;
  // Integer division gives 2, which appears as NSERVING=2.
  viewer.full_streams = 7 / 3;
  viewer.attribute = 0x10000;
  viewer.port = 3300;
  viewer.server_streams = 3;
  viewer.depth = 2;
  viewer.quality = 95;
  viewer.isp_index = 4;
  viewer.user_id = u"guest";

  PeerNotifyFields bare = viewer;
  // An optional without a value drops its key from the text altogether instead of printing a zero.
  bare.full_streams.reset();
  bare.server_streams.reset();
  PeerNotifyFields caster = bare;
  // Once set, even -1 is printed, so NCURRENT=-1 is distinct from a missing key.
  caster.current_users = -1;
  PeerNotifyFields no_ipv6 = viewer;
  no_ipv6.ipv6_enabled = false;

  struct Case {
    const char* name;
    // The rows refer to the field sets above, which therefore have to outlive the table.
    const PeerNotifyFields& fields;
    bool ex;
    const char* text;
  };
  // The user id is set in every row but written only in the plain form. The empty IPV6 key goes
  // the other way: the same fields yield it in the extended text and not in the plain one. Whole
  // strings are compared, so the order of keys counts too.
  const Case cases[] = {
      {"viewer", viewer, true,
       "BWUP=900;BWDN=4000;NSERVING=2;ATTR=65536;PORT=3300;SVRSTREAM=3;DEPTH=2;USTAT=95;ISPINDEX=4"},
      {"no containers", bare, true, "BWUP=900;BWDN=4000;ATTR=65536;PORT=3300;DEPTH=2;USTAT=95;ISPINDEX=4"},
      {"caster never told", caster, true,
       "BWUP=900;BWDN=4000;ATTR=65536;PORT=3300;DEPTH=2;NCURRENT=-1;USTAT=95;ISPINDEX=4"},
      {"IPv6 not enabled", no_ipv6, true,
       "BWUP=900;BWDN=4000;NSERVING=2;ATTR=65536;PORT=3300;SVRSTREAM=3;DEPTH=2;USTAT=95;ISPINDEX=4;IPV6="},
      {"plain with an id, no nickname", no_ipv6, false,
       "BWUP=900;BWDN=4000;NSERVING=2;ID=guest;ATTR=65536;PORT=3300;SVRSTREAM=3;DEPTH=2;USTAT=95;ISPINDEX=4"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakePeerNotifyText(c.fields, c.ex).text(), c.text) << c.name;
}

}  // namespace
}  // namespace qvl
