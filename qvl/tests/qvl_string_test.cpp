// The KEY=value field texts of message bodies.
#include "wire/qvl_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "settings/text_codec.h"

namespace {

using qvl::CQVLString;

// The flag on SetValue asks for URL encoding. Without it an empty value is still written as a bare
// "KEY="; with it an empty value is refused, as the next test shows. A semicolon inside a value
// has to become %3b, or a reader would take it for the end of the field.
TEST(QvlStringTest, WritersJoinFieldsWithSemicolons) {
  CQVLString text;
  text.SetValue(u"TITLE", u"a;b", true);
  EXPECT_EQ(text.text(), "TITLE=a%3bb");
  text.SetValue(u"FPS", int32_t{30});
  EXPECT_EQ(text.text(), "TITLE=a%3bb;FPS=30");
  text.SetValue(u"SEQ", uint32_t{4294967295u});
  // Written as a subtraction because 9223372036854775808 doesn't fit a signed 64-bit literal
  // before the minus applies.
  text.SetValue(u"ID", int64_t{-9223372036854775807LL - 1});
  text.SetValue(u"N", int32_t{-5});
  text.SetStringUTF8("NICK", "\xea\xb9\x80 x");
  text.SetValue(u"DESC", u"", false);
  text.SetStringUTF8("PWD", "", false);
  EXPECT_EQ(text.text(),
            "TITLE=a%3bb;FPS=30;SEQ=4294967295;ID=-9223372036854775808;N=-5;NICK=%ea%b9%80%20x;DESC=;PWD=");
  EXPECT_TRUE(text.Has(u"PWD"));
  // PW is only the start of PWD, so keys must match whole.
  EXPECT_FALSE(text.Has(u"PW"));
}

// A refused call adds no separator either, so the text stays empty.
TEST(QvlStringTest, RefusedArgumentsAppendNothing) {
  CQVLString text;
  text.SetValue(u"DESC", u"", true);
  text.SetValue(u"", u"v", false);
  text.SetValue(u"", int64_t{1});
  text.SetStringUTF8("", "v");
  text.SetStringUTF8("K", "");
  EXPECT_EQ(text.text(), "");
}

TEST(QvlStringTest, LongValuesAreWrittenWhole) {
  const std::u16string description(600, u'\u00e9');  // 3600 bytes once encoded
  CQVLString text;
  text.SetValue(u"DESC", description, true);
  text.SetStringUTF8("RAW", std::string(2000, 'x'));
  std::string read;
  ASSERT_EQ(text.GetStringUTF8(u"DESC", &read), 0u);
  // Each character is two bytes in UTF-8 and each byte takes three characters as %xx: 600 * 2 * 3
  // = 3600 written, 1200 after decoding.
  EXPECT_EQ(read.size(), 1200u);
  ASSERT_EQ(text.GetStringUTF8(u"RAW", &read), 0u);
  EXPECT_EQ(read, std::string(2000, 'x'));
}

// Both readers return 0 even when the key is absent and leave the output alone, so the sentinels
// tell "not found" from an empty string or a number that reads as 0. The search goes piece by
// piece between semicolons and stops at the first empty piece, which is why B is not found in
// "A=1;;B=2".
TEST(QvlStringTest, ReaderTable) {
  struct Case {
    const char* name;
    std::string text;
    std::u16string key;
    std::string string_value;  // "<unchanged>" when the key is not found
    int64_t number;            // -777 when unchanged
  };
  // The raw zero byte case passes its length of 7, since a plain literal would be cut at the zero
  // before the reader saw it.
  const Case cases[] = {
      {"a later field", "RESHOR=640;FPS=30", u"FPS", "30", 30},
      {"a missing key", "RESHOR=640;FPS=30", u"DESC", "<unchanged>", -777},
      {"the first field", "A=1;;B=2", u"A", "1", 1},
      {"an empty piece ends the search", "A=1;;B=2", u"B", "<unchanged>", -777},
      {"a leading separator ends it at once", ";A=1", u"A", "<unchanged>", -777},
      {"the first of two wins", "K=1;K=2", u"K", "1", 1},
      {"a key only as a prefix of the piece", "XFPS=30;FPS=25", u"FPS", "25", 25},
      {"a key that is a prefix of another key", "FPSX=30", u"FPS", "<unchanged>", -777},
      {"case-sensitive keys", "fps=30", u"FPS", "<unchanged>", -777},
      {"'+' decodes to a space", "T=a+b", u"T", "a b", 0},
      {"an escaped '+'", "T=a%2Bb", u"T", "a+b", 0},
      {"an empty value", "T=;U=1", u"T", "", 0},
      {"leading digits", "N=12abc", u"N", "12abc", 12},
      {"no digits", "N=abc", u"N", "abc", 0},
      {"a sign", "N=-42", u"N", "-42", -42},
      {"beyond 64 bits saturates", "N=99999999999999999999", u"N", "99999999999999999999", INT64_MAX},
      {"a raw zero byte ends the value", std::string("T=ab\0cd", 7), u"T", "ab", 0},
      {"an escaped zero byte ends the value", "T=ab%00cd", u"T", "ab", 0},
      {"an empty text", "", u"T", "<unchanged>", -777},
  };
  for (const Case& c : cases) {
    CQVLString text(c.text);
    std::string value = "<unchanged>";
    int64_t number = -777;
    EXPECT_EQ(text.GetStringUTF8(c.key, &value), 0u) << c.name;
    EXPECT_EQ(text.GetValue(c.key, &number), 0u) << c.name;
    EXPECT_EQ(value, c.string_value) << c.name;
    EXPECT_EQ(number, c.number) << c.name;
  }
}

// Plain truncation to 32 bits would turn 4294967296 into 0 and -2147483649 into INT32_MAX; the
// reader clamps to the nearer limit instead.
TEST(QvlStringTest, ThirtyTwoBitReaderSaturates) {
  CQVLString text("BIG=4294967296;NEG=-2147483649;OK=-2147483648");
  int32_t value = 0;
  text.GetValue(u"BIG", &value);
  EXPECT_EQ(value, INT32_MAX);
  text.GetValue(u"NEG", &value);
  EXPECT_EQ(value, INT32_MIN);
  // Reset because the previous read already left INT32_MIN, which would hide a read that changed
  // nothing.
  value = 0;
  text.GetValue(u"OK", &value);
  EXPECT_EQ(value, INT32_MIN);
}

TEST(QvlStringTest, InvalidReaderArguments) {
  CQVLString text("A=1");
  std::string value;
  int64_t number = 0;
  int32_t small = 0;
  EXPECT_EQ(text.GetStringUTF8(u"", &value), qvl::kResultInvalidArgument);
  EXPECT_EQ(text.GetStringUTF8(u"A", nullptr), qvl::kResultInvalidArgument);
  EXPECT_EQ(text.GetValue(u"", &number), qvl::kResultInvalidArgument);
  // The casts choose an overload; a bare nullptr would be ambiguous between the two pointer types.
  EXPECT_EQ(text.GetValue(u"A", static_cast<int64_t*>(nullptr)), qvl::kResultInvalidArgument);
  EXPECT_EQ(text.GetValue(u"A", static_cast<int32_t*>(nullptr)), qvl::kResultInvalidArgument);
  EXPECT_EQ(text.GetValue(u"A", &small), 0u);
  EXPECT_EQ(small, 1);
}

TEST(QvlStringTest, TextValuesRoundTripAsUrlEncodedUtf8) {
  // These values hold the characters with a meaning in the format: a raw semicolon would split the
  // field, and a raw plus would come back as a space. The last is a surrogate pair, which must be
  // joined into one code point before it is encoded as UTF-8.
  const std::u16string values[] = {u"plain", u"a;b=c&d", u"50% off + more", u"\uc2dc\uccad\uc790 \u00e9",
                                   std::u16string{char16_t{0xD83D}, char16_t{0xDE00}}};
  CQVLString written;
  for (size_t i = 0; i < std::size(values); ++i) {
    // The key is K plus one digit, so this scheme is good for ten values at most.
    written.SetValue(u"K" + std::u16string(1, static_cast<char16_t>(u'0' + i)), values[i], true);
  }
  CQVLString read(written.text());
  for (size_t i = 0; i < std::size(values); ++i) {
    std::string utf8;
    ASSERT_EQ(read.GetStringUTF8(u"K" + std::u16string(1, static_cast<char16_t>(u'0' + i)), &utf8), 0u);
    EXPECT_EQ(qvl::UTF8ToWide(utf8), values[i]) << i;
  }
}

}  // namespace
