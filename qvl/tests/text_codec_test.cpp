// The engine's text conversions and the small text exports.
#include "settings/text_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvl/peloqvl.h"
#include "settings/default_identity.h"

namespace {

std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

TEST(TextCodecTest, WideToUtf8UnitByUnit) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  };
  // Every unit is encoded by itself, so surrogates take three bytes each and are not joined into
  // one character. Only 0xFFFF is replaced by '?'; its neighbour 0xFFFE is encoded normally. The
  // expected zero byte needs the counted constructor, since a plain literal would end at it.
  const Case cases[] = {
      {u"", ""},
      {u"A~", "A~"},
      {Units({0x0000}), std::string(1, '\0')},
      {Units({0x007F}), "\x7f"},
      {Units({0x0080}), "\xc2\x80"},
      {Units({0x00E9}), "\xc3\xa9"},
      {Units({0x07FF}), "\xdf\xbf"},
      {Units({0x0800}), "\xe0\xa0\x80"},
      {Units({0xAC00}), "\xea\xb0\x80"},
      {Units({0xFFFE}), "\xef\xbf\xbe"},
      {Units({0xFFFF}), "?"},
      // A surrogate pair: each unit on its own, six bytes in all.
      {Units({0xD83D, 0xDE00}), "\xed\xa0\xbd\xed\xb8\x80"},
      {Units({0xDC00}), "\xed\xb0\x80"},  // a lone surrogate the same way
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvl::WideToUTF8(c.wide), c.utf8);
  }
}

TEST(TextCodecTest, Utf8ToWideByteByByte) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string wide;
  };
  // Two- and three-byte forms are lenient: 0xC3 followed by 'A' gives 0xC0 | (0x41 & 0x3F) = 0xC1,
  // and a missing byte adds 0. Four-byte forms are checked for length, range and overlong
  // encoding, and each byte of a bad one becomes its own '?'. The literal "\xc3" "A" is split so
  // that the A is not read as another hex digit.
  const Case cases[] = {
      {"ASCII", "abc", u"abc"},
      {"two bytes", "\xc3\xa9", Units({0x00E9})},
      {"three bytes", "\xea\xb0\x80", Units({0xAC00})},
      {"six bytes of a pair come back as the pair", "\xed\xa0\xbd\xed\xb8\x80", Units({0xD83D, 0xDE00})},
      {"a four-byte character becomes its surrogate pair", "\xf0\x9f\x98\x80", Units({0xD83D, 0xDE00})},
      {"the largest character", "\xf4\x8f\xbf\xbf", Units({0xDBFF, 0xDFFF})},
      {"a cut four-byte sequence is one '?' a byte", "\xf0\x9f\x98", u"???"},
      {"a four-byte form above U+10FFFF", "\xf4\x90\x80\x80", u"????"},
      {"an overlong four-byte form", "\xf0\x80\x80\x80", u"????"},
      {"a stray continuation byte", "a\x80z", u"a?z"},
      {"a five-byte lead", "\xf8", u"?"},
      {"continuations are taken untested", "\xc3" "A", Units({0x00C1})},
      {"a missing continuation counts as 0", "\xc3", Units({0x00C0})},
      {"missing continuations of three", "\xea", Units({0xA000})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvl::UTF8ToWide(c.utf8), c.wide) << c.name;
  }
}

// Runs through the units in one string, surrogates included, so a high surrogate directly before a
// low one must also come back unchanged. The loop stops before 0xFFFF, which is encoded as '?' and
// cannot return.
TEST(TextCodecTest, EveryUnitButFfffRoundTrips) {
  std::u16string all;
  for (uint32_t u = 1; u < 0xFFFF; ++u) all.push_back(static_cast<char16_t>(u));
  EXPECT_EQ(qvl::UTF8ToWide(qvl::WideToUTF8(all)), all);
}

TEST(TextCodecTest, UrlEncodingKeepsOnlyTheParameterCharacters) {
  EXPECT_EQ(qvl::URLEncodeA("AZaz09!()*-._"), "AZaz09!()*-._");
  EXPECT_EQ(qvl::URLEncodeA("a;b=c&d e+f%~/\x01\xff"), "a%3bb%3dc%26d%20e%2bf%25%7e%2f%01%ff");
  EXPECT_EQ(qvl::URLEncodeA(""), "");

  struct Case {
    std::string encoded;
    std::string decoded;
  };
  // Decoding accepts hex digits of either case and turns '+' into a space, although the encoder
  // writes %20. Incomplete or invalid escapes stay as they are, and %00 ends the text.
  const Case cases[] = {
      {"a%3bb", "a;b"}, {"a%3Bb", "a;b"},  {"a+b", "a b"},   {"a%2Bb", "a+b"},
      {"%zz%4", "%zz%4"}, {"100%", "100%"}, {"ab%00cd", "ab"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qvl::URLDecodeA(c.encoded), c.decoded) << c.encoded;
}

// The encoded form must hold no semicolon, equals sign, ampersand or space, so it can stand as one
// value in a parameter list and still decode to the same text.
TEST(TextCodecTest, EncodeStringRoundTripsWideText) {
  const std::u16string texts[] = {u"", u"plain", u"a;b=c&d e", u"\uae40\ucca0\uc218", Units({0xD83D, 0xDE00, u'!'})};
  for (const std::u16string& text : texts) {
    const std::string encoded = qvl::EncodeString(text);
    EXPECT_EQ(encoded.find_first_of(";=& "), std::string::npos) << encoded;
    EXPECT_EQ(qvl::DecodeString(encoded), text) << encoded;
  }
  EXPECT_EQ(qvl::EncodeString(u"\u00e9"), "%c3%a9");
}

// The position is both input and output. After a piece it points past the separator: in "a::b" the
// separator is at 1, so the next position is 1 + 2 = 3. The last piece moves it to the text's
// length, and one more call gives an empty piece and -1. An empty piece alone therefore does not
// mean the end. An empty text or separator leaves the position where it was.
TEST(TextCodecTest, SplitStringTable) {
  struct Step {
    std::u16string piece;
    int32_t position;
  };
  struct Case {
    const char* name;
    std::u16string text, separator;
    int32_t start;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"two-character separator", u"a::b", u"::", 0, {{u"a", 3}, {u"b", 4}, {u"", -1}}},
      {"two separators in a row give an empty piece", u"a,,b", u",", 0, {{u"a", 2}, {u"", 3}, {u"b", 4}, {u"", -1}}},
      {"a trailing separator", u"a,", u",", 0, {{u"a", 2}, {u"", -1}}},
      {"a separator longer than the rest", u"ab", u"abc", 0, {{u"ab", 2}, {u"", -1}}},
      {"from a position inside", u"x,y,z", u",", 2, {{u"y", 4}, {u"z", 5}}},
      {"a position past the end", u"abc", u",", 9, {{u"", -1}}},
      {"an empty text", u"", u",", 0, {{u"", 0}}},
      {"an empty separator", u"abc", u"", 0, {{u"", 0}}},
      {"a negative position", u"abc", u",", -1, {{u"", -1}, {u"", -1}}},
  };
  for (const Case& c : cases) {
    int32_t position = c.start;
    for (const Step& step : c.steps) {
      EXPECT_EQ(qvl::SplitString(c.text, c.separator, position), step.piece) << c.name;
      EXPECT_EQ(position, step.position) << c.name;
    }
  }
}

TEST(TextCodecTest, DefaultIdAndNickname) {
  QVL_SetDefaultPeloID(u"guest");
  QVL_SetDefaultNickname(u"\uc190\ub2d8");
  EXPECT_EQ(std::u16string(QVL_GetDefaultPeloID()), u"guest");
  EXPECT_EQ(std::u16string(QVL_GetDefaultNickname()), u"\uc190\ub2d8");
  EXPECT_EQ(qvl::DefaultPeloID(), u"guest");
  // Null clears the stored value. The getter must still return a readable string afterwards,
  // because constructing a std::u16string from a null pointer is undefined.
  QVL_SetDefaultPeloID(nullptr);
  QVL_SetDefaultNickname(nullptr);
  EXPECT_EQ(std::u16string(QVL_GetDefaultPeloID()), u"");
  EXPECT_EQ(qvl::DefaultNickname(), u"");
}

}  // namespace
