/*
 * Checks the string class, the value checks and the conversions between narrow, wide, UTF-8 and
 * hexadecimal text at their edges: counts out of range, buffers too small, null or empty input and
 * arguments that point into the string being changed. Tokenize runs through a helper that keeps
 * each piece together with the position left for the next call. The tests share no state.
 */
#include "wex/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace {

TEST(StdStringA, LeftRightMid) {
  const StdStringA s("abcdef");
  struct Case {
    StdStringA got;
    const char* expected;
  };
  const Case cases[] = {
      {s.Left(2), "ab"},      {s.Left(0), ""},        {s.Left(-3), ""},      {s.Left(99), "abcdef"},
      {s.Right(2), "ef"},     {s.Right(0), ""},       {s.Right(99), "abcdef"},
      {s.Mid(1, 3), "bcd"},   {s.Mid(-2, 3), "abc"},  {s.Mid(4, 99), "ef"},  {s.Mid(6, 1), ""},
      {s.Mid(99, 1), ""},     {s.Mid(2, 0), ""},      {s.Mid(2, -1), ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
}

std::vector<std::string> TokensWithPositions(const StdStringA& s, const char* delimiters) {
  std::vector<std::string> out;
  int position = 0;
  // Tokenize moves `position` past each piece and sets it to -1 when nothing is left. The guard
  // ends the loop if that never happens.
  for (int guard = 0; guard < 100 && position >= 0; ++guard) {
    StdStringA piece = s.Tokenize(delimiters, position);
    out.push_back(piece + "@" + std::to_string(position));
  }
  return out;
}

TEST(StdStringA, Tokenize) {
  using V = std::vector<std::string>;
  // After "b" the position is 4, the second "&", so the next piece is empty and leaves 5. The "c"
  // ends the text at 6, and the call after that answers an empty piece with -1.
  EXPECT_EQ(TokensWithPositions("a&b&&c", "&"), (V{"a@2", "b@4", "@5", "c@6", "@-1"}));
  EXPECT_EQ(TokensWithPositions("k=v;x=y", ";="), (V{"k@2", "v@4", "x@6", "y@7", "@-1"}));
  EXPECT_EQ(TokensWithPositions("a&b", ""), (V{"a&b@3", "@-1"}));
  // A delimiter at the very end yields no empty piece after it, unlike two delimiters in a row.
  EXPECT_EQ(TokensWithPositions("abc&", "&"), (V{"abc@4", "@-1"}));
  EXPECT_EQ(TokensWithPositions("", "&"), (V{"@-1"}));
}

TEST(StdStringA, FormatAndAppend) {
  StdStringA s("old");
  s.Format("%s=%d", "FPS", 30);
  EXPECT_EQ(s, "FPS=30");
  s.AppendFormat(";%s=%u", "W", 1280u);
  EXPECT_EQ(s, "FPS=30;W=1280");

  // AppendFormat cuts at 1023 characters.
  StdStringA cut;
  cut.AppendFormat("%s", std::string(5000, 'x').c_str());
  EXPECT_EQ(cut.size(), 1023u);
  // Format's buffer is the format's length plus 1024.
  StdStringA formatted;
  formatted.Format("%s", std::string(5000, 'y').c_str());
  // The format "%s" has 2 characters, so the buffer holds 2 + 1024, one of them for the
  // terminator.
  EXPECT_EQ(formatted.size(), 2u + 1023u);

  StdStringA self("abc");
  // The argument points into the string's own buffer, which may move as it grows, so the text must
  // survive that.
  self.Append(self.c_str());
  EXPECT_EQ(self, "abcabc");
  self.Append(nullptr);
  EXPECT_EQ(self, "abcabc");
  StdStringA copy;
  copy.Copy(self);
  EXPECT_EQ(copy, "abcabc");
}

TEST(CWexValueChecker, RefusesNullAndEmptyWithItsLogLines) {
  wextest::LogCapture log;
  int x = 0;
  EXPECT_TRUE(CWexValueChecker::Pointer(&x));
  EXPECT_FALSE(CWexValueChecker::Pointer(nullptr));
  EXPECT_TRUE(CWexValueChecker::StringA("a"));
  EXPECT_FALSE(CWexValueChecker::StringA(nullptr));
  EXPECT_FALSE(CWexValueChecker::StringA(""));
  EXPECT_TRUE(CWexValueChecker::String(L"a"));
  EXPECT_FALSE(CWexValueChecker::String(nullptr));
  std::string text = log.Text();
  EXPECT_NE(text.find("|EOPR|"), std::string::npos) << text;
  EXPECT_NE(text.find("error:invalid pointer"), std::string::npos) << text;
  EXPECT_NE(text.find("error:invalid string(null)"), std::string::npos) << text;
  EXPECT_NE(text.find("error:invalid string()"), std::string::npos) << text;
}

TEST(ConvertAtoW, CutsToTheBufferAndRoundTrips) {
  wchar_t wide[4];
  // Room for four includes the terminator, so three characters fit, and the count returned leaves
  // the terminator out.
  EXPECT_EQ(ConvertAtoW(wide, 4, "abcdef", 6), 3u);
  EXPECT_STREQ(wide, L"abc");
  // A length of 0 still writes a terminator, which clears the "abc" left from the call before.
  EXPECT_EQ(ConvertAtoW(wide, 4, "abc", 0), 0u);
  EXPECT_STREQ(wide, L"");
  std::string utf8 = "caf\xC3\xA9 \xED\x95\x9C";
  std::wstring w = NarrowToWide(utf8, std::locale::classic());
  EXPECT_EQ(w, L"caf\u00e9 \ud55c");
  EXPECT_EQ(WideToNarrow(w, std::locale::classic()), utf8);
  char narrow[4];
  EXPECT_EQ(ConvertWtoA(narrow, 4, L"wxyz", 4), 3u);
  EXPECT_STREQ(narrow, "wxy");

  std::wstring s = L"hello";
  // The source lies inside the destination, so clearing the destination first would destroy the
  // text to be copied.
  AssignWideString(s, s.c_str() + 1);
  EXPECT_EQ(s, L"ello");
  AssignWideString(s, nullptr);
  EXPECT_EQ(s, L"");
}

TEST(Utf8, MalformedSequencesBecomeTheReplacementCharacter) {
  const std::pair<std::string, std::wstring> cases[] = {
      {"caf\xC3\xA9", L"caf\u00e9"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
      {"a\x80" "b", L"a\xFFFD" L"b"},            // a stray continuation byte
      {"\xC3" "b", L"\xFFFD" L"b"},              // a sequence cut short; the next byte starts anew
      {"\xE2\x82", L"\xFFFD"},                  // cut short by the end
      {"\xC0\xAF", L"\xFFFD"},                  // an overlong "/"
      {"\xED\xA0\x80", L"\xFFFD"},             // a surrogate
      {"\xF4\x90\x80\x80", L"\xFFFD"},        // above U+10FFFF
      {"\xFF", L"\xFFFD"},
  };
  for (const auto& [utf8, wide] : cases) EXPECT_EQ(wex::Utf8ToWide(utf8), wide) << utf8;
  EXPECT_EQ(wex::WideToUtf8(L"caf\u00e9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // A lone surrogate and a value above U+10FFFF have no valid UTF-8 form; both become EF BF BD,
  // the encoding of U+FFFD. The second cast relies on a wchar_t wider than 16 bits.
  EXPECT_EQ(wex::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(wex::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
}

TEST(ToLowerHex, TwoDigitsPerByte) {
  // The length is passed explicitly because the first byte is zero and would end a C string.
  EXPECT_EQ(wex::ToLowerHex("\x00\x0f\xa0\xff", 4), "000fa0ff");
  EXPECT_EQ(wex::ToLowerHex(nullptr, 0), "");
}

}  // namespace
