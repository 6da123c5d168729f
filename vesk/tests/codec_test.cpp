/*
 * Checks the argument codec in both directions: values are serialized through Message and compared
 * with hand-written bytes, and byte strings are decoded and compared with values or with a
 * refusal. The form is a count byte followed by one tag per value and its data, with numbers in
 * big-endian order. The decoder is held to reading until the input ends, whatever the count byte
 * says. EveryKind supplies the sample arguments for the round trip, truncation and failure tests.
 */
#include "msg/codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "msg/message.h"

namespace vesk {
namespace {

// Skips characters that are not hex digits, so the tables can space out tags, lengths and data. A
// last single digit without a partner is dropped.
Bytes Hex(std::string_view hex) {
  Bytes out;
  int nibbles = 0;
  uint8_t byte = 0;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // The shift pushes older digits out of the top of the byte, so it needs no reset between
    // pairs. For "1C 03" it holds 01, 1C (stored), C0, 03 (stored).
    byte = static_cast<uint8_t>(byte << 4 | v);
    if (++nibbles % 2 == 0) out.push_back(byte);
  }
  return out;
}

// Decodes from a heap block of exactly the input's size, so ASan sees any read past it.
std::optional<Message> DecodeExact(const Bytes& input) {
  // An empty input still gets a one-byte block, while the span keeps its length of zero.
  std::unique_ptr<uint8_t[]> block(new uint8_t[input.size() ? input.size() : 1]);
  std::copy(input.begin(), input.end(), block.get());
  return Message::Deserialize(std::span<const uint8_t>(block.get(), input.size()));
}

Message WithArgs(std::vector<MessageValue> args) {
  Message m;
  m.args = std::move(args);
  return m;
}

// One value of every kind that can be sent, at the edges of its range.
std::vector<MessageValue> EveryKind() {
  return {
      MessageValue(true),
      MessageValue(char{'z'}),
      MessageValue(int8_t{-128}),
      MessageValue(uint8_t{255}),
      MessageValue(int16_t{-2}),
      MessageValue(uint16_t{65535}),
      MessageValue(int32_t{std::numeric_limits<int32_t>::min()}),
      MessageValue(uint32_t{0xDEADBEEF}),
      MessageValue(int64_t{-1}),
      MessageValue(uint64_t{0x0102030405060708ull}),
      MessageValue(Bytes{0, 1, 0xFF}),
      MessageValue(std::string("abc")),
      MessageValue(RangePairs{{0, 99}, {0xFFFFFFFF, 1}}),
  };
}

// The expected size comes from EncodedSize, so this also ties the size calculation to what
// Serialize really writes.
TEST(CodecTest, EveryKindRoundTrips) {
  const std::vector<MessageValue> args = EveryKind();
  Bytes wire = WithArgs(args).Serialize();
  EXPECT_EQ(wire.size(), EncodedSize(args));
  EXPECT_EQ(wire[0], args.size());
  auto decoded = DecodeExact(wire);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->args.size(), args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    // EveryKind lists the values in the order of the variant's alternatives, with index 0 left for
    // the empty value. A new kind must be inserted there at its own position, or this check fails.
    EXPECT_EQ(decoded->args[i].index(), i + 1) << "argument " << i;
    EXPECT_EQ(decoded->args[i], args[i]) << "argument " << i;
  }
  EXPECT_TRUE(decoded->from.empty());
  EXPECT_TRUE(decoded->to.empty());
  EXPECT_EQ(decoded->id, 0);
}

TEST(CodecTest, KindNoneEmptiesTheWholeOutput) {
  std::vector<MessageValue> args = EveryKind();
  // Placed in the middle, so three values that could be encoded come before it and must not leave
  // a partial output.
  args.insert(args.begin() + 3, MessageValue{});
  EXPECT_TRUE(WithArgs(args).Serialize().empty());
  EXPECT_TRUE(WithArgs({MessageValue{}}).Serialize().empty());
  // The append form must report zero bytes and leave the caller's buffer as it was, not cleared.
  Bytes out{0xAA};
  EXPECT_EQ(AppendArguments(args, out), 0u);
  EXPECT_EQ(out, Bytes{0xAA});
}

struct Golden {
  const char* name;
  std::vector<MessageValue> args;
  const char* hex;
};

// In a tag the low half is the kind and the high half the width of the length field, zero for
// fixed-size kinds. So 02 08 00000005 1C 03 616263 reads as two values: kind 8 holding 5, then
// kind 12 with a one-byte length of 3 and the text abc. No arguments give no bytes at all, not a
// zero count.
TEST(CodecTest, EncodesTheWireForm) {
  const Golden cases[] = {
      {"no arguments", {}, ""},
      {"u32 and string", {uint32_t{5}, std::string("abc")}, "02 08 00000005 1C 03 616263"},
      {"empty string", {std::string()}, "01 1C 00"},
      {"empty bytes", {Bytes{}}, "01 1B 00"},
      {"empty pairs", {RangePairs{}}, "01 1D 00"},
      {"bool true", {true}, "01 01 01"},
      {"bool false", {false}, "01 01 00"},
      {"u64 one", {uint64_t{1}}, "01 0A 0000000000000001"},
      {"i64 minus two", {int64_t{-2}}, "01 09 FFFFFFFFFFFFFFFE"},
      {"i16 minus one", {int16_t{-1}}, "01 05 FFFF"},
      {"u16 port", {uint16_t{11000}}, "01 06 2AF8"},
      {"i8", {int8_t{-1}}, "01 03 FF"},
      {"char", {char{'A'}}, "01 02 41"},
      {"pairs", {RangePairs{{1, 2}}}, "01 1D 01 00000001 00000002"},
  };
  for (const Golden& c : cases) {
    EXPECT_EQ(WithArgs(c.args).Serialize(), Hex(c.hex)) << c.name;
  }
}

// The encoder takes the narrowest of one, two or four bytes that holds the length. The rows sit on
// both sides of each step: 255 is FF, 256 is 0100, 65535 is FFFF and 65536 is 00010000.
TEST(CodecTest, LengthWidthFollowsTheLength) {
  struct Case { std::size_t length; Bytes head; };
  const Case cases[] = {
      {255, Hex("01 1C FF")},
      {256, Hex("01 2C 0100")},
      {65535, Hex("01 2C FFFF")},
      {65536, Hex("01 4C 00010000")},
  };
  for (const Case& c : cases) {
    Bytes wire = WithArgs({std::string(c.length, 'x')}).Serialize();
    ASSERT_EQ(wire.size(), c.head.size() + c.length) << c.length;
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), wire.begin())) << c.length;
    auto decoded = DecodeExact(wire);
    ASSERT_TRUE(decoded) << c.length;
    EXPECT_EQ(std::get<std::string>(decoded->args.at(0)).size(), c.length);
  }
  // For pairs the length counts pairs and not bytes: 300 needs a two-byte width, hence tag 2D, and
  // each pair adds two four-byte numbers.
  Bytes pairs_wire = WithArgs({RangePairs(300, {7, 8})}).Serialize();
  EXPECT_EQ(pairs_wire[1], 0x2D);
  EXPECT_EQ(pairs_wire.size(), 1u + 1 + 2 + 300 * 8);
}

struct Decoding {
  const char* name;
  const char* hex;
  std::optional<std::vector<MessageValue>> expected;  // nothing: must fail
};

// The count byte is not enforced: 05 with nothing after it decodes to no arguments, and a count of
// 1 before two values yields both. Length fields and tags are strict. An eight-byte length keeps
// its low half, so FFFFFFFF00000002 means 2, but FFFFFFFF pairs with no data behind them must be
// refused. One extra 00 at the end is read as another tag, of kind 0, and fails.
TEST(CodecTest, DecodesOrRefusesEachByteForm) {
  const Decoding cases[] = {
      {"empty input", "", std::vector<MessageValue>{}},
      {"count byte only", "00", std::vector<MessageValue>{}},
      {"count byte says more than follows", "05", std::vector<MessageValue>{}},
      {"any non-zero bool byte is true", "01 01 07", std::vector<MessageValue>{true}},
      {"count 1 with two values", "01 04 01 04 02", std::vector<MessageValue>{uint8_t{1}, uint8_t{2}}},
      {"width 8 takes the low 32 bits", "01 8C FFFFFFFF00000002 6869", std::vector<MessageValue>{std::string("hi")}},
      {"width 4 on a short string", "01 4B 00000001 AA", std::vector<MessageValue>{Bytes{0xAA}}},
      {"pairs read first then second", "01 1D 02 00000001 00000002 0000000A 0000000B",
       std::vector<MessageValue>{RangePairs{{1, 2}, {10, 11}}}},
      {"tag 18: fixed kind with a width", "01 18 00000005", std::nullopt},
      {"tag 0B: bytes without a width", "01 0B 01 AA", std::nullopt},
      {"tag 3C: string with width 3", "01 3C 000001 41", std::nullopt},
      {"tag 5C: string with width 5", "01 5C 0000000001 41", std::nullopt},
      {"kind 0", "01 00", std::nullopt},
      {"kind 14", "01 0E 00", std::nullopt},
      {"kind 15", "01 1F 00", std::nullopt},
      {"length past the end", "01 1C 0A 6162636465", std::nullopt},
      {"prefix past the end", "01 2C 00", std::nullopt},
      {"fixed value past the end", "01 08 000000", std::nullopt},
      {"pair count past the end", "01 1D 01 00000001", std::nullopt},
      {"huge width-8 pair count", "01 8D 00000000FFFFFFFF", std::nullopt},
      {"one trailing byte", "02 08 00000005 1C 03 616263 00", std::nullopt},
      {"trailing tag without value", "01 04 01 04", std::nullopt},
  };
  for (const Decoding& c : cases) {
    auto decoded = DecodeExact(Hex(c.hex));
    // Must stop the test on a mismatch, since the comparison below dereferences both optionals.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value()) << c.name;
    if (decoded) {
      EXPECT_EQ(decoded->args, *c.expected) << c.name;
    }
  }
}

// As the count is not enforced, a cut exactly between two values still decodes, to fewer
// arguments. A cut inside a value must fail, and no cut may yield a changed value.
TEST(CodecTest, EveryTruncationFailsOrYieldsALeadingPart) {
  const std::vector<MessageValue> args = EveryKind();
  const Bytes wire = WithArgs(args).Serialize();
  for (std::size_t n = 1; n < wire.size(); ++n) {
    auto decoded = DecodeExact(Bytes(wire.begin(), wire.begin() + n));
    if (!decoded) continue;
    ASSERT_LT(decoded->args.size(), args.size()) << n;
    for (std::size_t i = 0; i < decoded->args.size(); ++i) EXPECT_EQ(decoded->args[i], args[i]) << n;
  }
}

// The count byte stops at 255 and does not wrap to 44, which is 300 modulo 256. The other 45
// values survive because decoding goes on to the end of the input.
TEST(CodecTest, MoreThan255ArgumentsKeepCount255AndAllValues) {
  std::vector<MessageValue> args;
  for (uint32_t i = 0; i < 300; ++i) args.emplace_back(i);
  Bytes wire = WithArgs(args).Serialize();
  EXPECT_EQ(wire[0], 255);
  auto decoded = DecodeExact(wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, args);
}

TEST(CodecTest, AppendKeepsWhatIsAlreadyInTheBuffer) {
  Bytes out = Hex("00 03 00 00");
  const std::vector<MessageValue> args{uint32_t{5}, std::string("abc")};
  // The result counts the appended bytes only: 1 for the count, 5 for the number and 5 for the
  // string, without the four already there.
  EXPECT_EQ(AppendArguments(args, out), 11u);
  EXPECT_EQ(out, Hex("00 03 00 00 02 08 00000005 1C 03 616263"));
}

}  // namespace
}  // namespace vesk
