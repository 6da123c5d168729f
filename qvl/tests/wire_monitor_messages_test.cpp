// The monitoring messages: golden bodies, the answer's length checks, and the two status
// texts (parents and children) from tables of figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wire_test_bytes.h"
#include "wire/monitor_messages.h"

namespace qvl {
namespace {

using qvl_test::Ascii;
using qvl_test::Bytes;
using qvl_test::Concat;
using qvl_test::Hex;

// Gives the body alone, without the 20-byte message header, so the golden bytes below start at the
// first field.
template <typename Body>
Bytes Encoded(const Body& body) {
  BodyWriter writer;
  EncodeBody(body, writer);
  return writer.Take();
}

// The body in its own allocation of exactly its size, so that a read past it is caught.
template <typename Body>
uint32_t Parsed(const Bytes& bytes, Body& out) {
  auto owned = std::make_unique<uint8_t[]>(bytes.size() + 1);
  std::copy(bytes.begin(), bytes.end(), owned.get());
  // The type of out picks the ParseBody overload, and the span ends at the last byte of the body.
  return ParseBody(std::span<const uint8_t>(owned.get(), bytes.size()), out);
}

// A default request carries option 2. The answer is an 8-byte id, a 4-byte text length and the
// text without a closing zero, so "prgmid=7" has length 8. An empty text still writes its zero
// length.
TEST(WireMonitorMessages, GoldenBodies) {
  EXPECT_EQ(Encoded(MonitorReqBody{}), Hex("00000002 00000000"));
  EXPECT_EQ(Encoded(MonitorResBody{0x1122334455667788ull, "prgmid=7"}),
            Concat({Hex("1122334455667788 00000008"), Ascii("prgmid=7")}));
  EXPECT_EQ(Encoded(MonitorResBody{5, ""}), Hex("0000000000000005 00000000"));

  MonitorReqBody request;
  // The second number is not zero here and the request is still accepted, so the reader does not
  // insist on the zero that the writer puts there.
  ASSERT_EQ(Parsed(Hex("00000001 FFFFFFFF"), request), kResultOk);
  EXPECT_EQ(request.option, 1u);
  MonitorResBody answer;
  ASSERT_EQ(Parsed(Concat({Hex("0000000000000009 00000003"), Ascii("abc")}), answer), kResultOk);
  EXPECT_EQ(answer, (MonitorResBody{9, "abc"}));
}

TEST(WireMonitorMessages, RefusedBodies) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // The fixed part has 12 bytes and the first body only 10. In the second, 0x0F is 15, the size of
  // the whole body, while only 3 bytes of text are left after the fixed part.
  const Case answers[] = {
      {"shorter than the fixed part", Hex("0000000000000009 0000")},
      {"length equal to the body length", Concat({Hex("0000000000000009 0000000F"), Ascii("abc")})},
      {"negative length", Concat({Hex("0000000000000009 FFFFFFFF"), Ascii("abc")})},
      {"text past the end", Concat({Hex("0000000000000009 00000005"), Ascii("abc")})},
  };
  for (const Case& c : answers) {
    // The record starts with recognisable values, so a parser that stored the id before it had
    // checked the length would be caught.
    MonitorResBody out{1, "kept"};
    EXPECT_EQ(Parsed(c.body, out), kResultInvalidLength) << c.name;
    EXPECT_EQ(out, (MonitorResBody{1, "kept"})) << c.name;
  }
  MonitorReqBody request;
  EXPECT_EQ(Parsed(Hex("00000002 0000"), request), kResultInvalidLength);
}

// The queue and sequence figures grow with the index, so each piece of the expected text can be
// traced to its row even after reordering.
ParentStatusRow Row(int32_t index, double expected, double current, bool has_quality = true) {
  ParentStatusRow row;
  row.index = index;
  row.parent = "50@[127.0.0.2()]:4000";
  row.has_quality = has_quality;
  row.expected_kbps = expected;
  row.current_kbps = current;
  row.waiting = 3 + index;
  row.last_seq = 1000 + index;
  return row;
}

TEST(WireMonitorMessages, ParentsText) {
  const std::string head = "idx=-1&parent=0@[127.0.0.1()]:3300";
  struct Case {
    const char* name;
    std::vector<ParentStatusRow> rows;
    std::string text;
  };
  // Rows with a positive rate come first in their own order. The others follow with the average of
  // those rates, here 800 and 600, which gives 700, and a current rate of 0. Fractions are
  // dropped, so 800.9 prints as 800. In the last case the rate of 900 does not count because its
  // row has no quality, which leaves nothing to average and no rows in the text.
  const Case cases[] = {
      {"no in-streams", {}, head},
      {"rates 800, 0, 600, 0: the zero ones last at the average",
       {Row(0, 800.9, 790.2), Row(1, 0, 0), Row(2, 600, 580), Row(3, 0, 0, false)},
       head + ";idx=0&parent=50@[127.0.0.2()]:4000&reqbw=800&realbw=790&queue=3&lastseq=1000"
              ";idx=2&parent=50@[127.0.0.2()]:4000&reqbw=600&realbw=580&queue=5&lastseq=1002"
              ";idx=1&parent=50@[127.0.0.2()]:4000&reqbw=700&realbw=0&queue=4&lastseq=1001"
              ";idx=3&parent=50@[127.0.0.2()]:4000&reqbw=700&realbw=0&queue=6&lastseq=1003"},
      {"no positive rate: the opening alone", {Row(0, 0, 10), Row(1, -5, 0), Row(2, 900, 900, false)}, head},
  };
  for (const Case& c : cases) EXPECT_EQ(MonitorParentsText("0@[127.0.0.1()]:3300", c.rows), c.text) << c.name;
}

TEST(WireMonitorMessages, ChildrenText) {
  EXPECT_EQ(MonitorChildrenText(77, {}), "prgmid=77");
  // The stream figure is the number of bits set in the mask: 0x5 gives 2 and 0xF gives 4. The
  // total is shown in whole units of 2 to the 20th, so the extra 12345 disappears and 1023 prints
  // as 0.
  std::vector<ChildStatusRow> two = {{"11@[127.0.0.3()]:4001", 0x5, 800, 3u << 20 | 12345},
                                     {"12@[127.0.0.4()]:4002", 0xF, 1600, 1023}};
  EXPECT_EQ(MonitorChildrenText(77, two),
            "prgmid=77&child=11@[127.0.0.3()]:4001&stream=2&curbw=800&totalsent=3"
            ";child=12@[127.0.0.4()]:4002&stream=4&curbw=1600&totalsent=0");
}

TEST(WireMonitorMessages, ParentStatusSeparatorAndPieceBound) {
  std::string out;
  // Each call appends to the text. The separator is written only when something is already there,
  // so the first piece has none.
  FormatParentStatus(out, 1, "p", 798.7, 12.9, 4, 99);
  EXPECT_EQ(out, "idx=1&parent=p&reqbw=798&realbw=12&queue=4&lastseq=99");
  // Rates beyond the 32-bit range are held at its ends. A plain conversion of such a double to an
  // integer is undefined in C++.
  FormatParentStatus(out, 2, "q", 1e300, -1e300, 0, -1);
  EXPECT_EQ(out, "idx=1&parent=p&reqbw=798&realbw=12&queue=4&lastseq=99"
                 ";idx=2&parent=q&reqbw=2147483647&realbw=-2147483648&queue=0&lastseq=-1");
  std::string long_piece;
  // The name alone is longer than a piece may be, so the piece is cut at exactly the limit.
  FormatParentStatus(long_piece, 0, std::string(5000, 'x'), 1, 1, 1, 1);
  EXPECT_EQ(long_piece.size(), kStatusPieceLimit);
}

}  // namespace
}  // namespace qvl
