/*
 * Checks URL escaping and unescaping against fixed tables, a round trip and libcurl's own output.
 * The buffer functions take a C string plus an output size that includes the terminator, and
 * return the length written without it. The later tests use the string-returning form, whose style
 * argument selects which bytes stay literal and the case of the hex digits.
 */
#include "wex/url_escape.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <curl/curl.h>

namespace {

struct Case {
  const char* source;
  size_t output_size;
  const char* expected;
};

TEST(URLEscape, Table) {
  const Case cases[] = {
      {"a b/c", 64, "a%20b%2fc"},
      {"~", 64, "%7e"},
      {"AZaz09!()*-._", 64, "AZaz09!()*-._"},
      {"\xff\x80;=&", 64, "%ff%80%3b%3d%26"},
      {"ab c", 5, "ab"},    // the escape and its terminator would not fit
      {"ab c", 6, "ab%20"}, // now they do
      {"abc", 3, "ab"},     // plain bytes stop one short of the end
      {"abc", 1, ""},
      {"", 8, ""},
  };
  for (const Case& c : cases) {
    // The four extra '#' bytes lie beyond the size passed in, so out[output_size] changes if the
    // terminator lands one byte too far.
    std::string out(c.output_size + 4, '#');
    size_t n = URLEscape(c.source, out.data(), c.output_size);
    EXPECT_STREQ(out.c_str(), c.expected) << c.source << " size " << c.output_size;
    EXPECT_EQ(n, std::string(c.expected).size()) << c.source;
    EXPECT_EQ(out[c.output_size], '#') << "wrote past the buffer for " << c.source;
  }
}

TEST(URLUnescape, Table) {
  const Case cases[] = {
      {"a%2Fb+c%zz", 64, "a/b c%zz"},
      {"%41%4a%4A", 64, "AJJ"},
      {"100%", 64, "100%"},
      {"%4", 64, "%4"},
      {"%%41", 64, "%A"},
      {"abcdef", 4, "abc"},
      {"", 4, ""},
  };
  for (const Case& c : cases) {
    std::string out(c.output_size + 4, '#');
    size_t n = URLUnescape(c.source, out.data(), c.output_size);
    EXPECT_STREQ(out.c_str(), c.expected) << c.source;
    EXPECT_EQ(n, std::string(c.expected).size()) << c.source;
    EXPECT_EQ(out[c.output_size], '#') << c.source;
  }
}

TEST(URLEscape, RoundTripsEveryByte) {
  std::string all;
  // Starts at 1 because a zero byte would end the C string source early.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string escaped(3 * all.size() + 1, '\0');
  size_t n = URLEscape(all.c_str(), escaped.data(), escaped.size());
  // The 69 are 62 letters and digits plus the seven in "!()*-._", giving 765 - 138 = 627.
  EXPECT_EQ(n, 3 * all.size() - 2 * 69);  // 69 bytes stay as they are
  std::string back(all.size() + 1, '\0');
  EXPECT_EQ(URLUnescape(escaped.c_str(), back.data(), back.size()), all.size());
  // Compared through c_str() because back holds one extra byte for the terminator.
  EXPECT_EQ(back.c_str(), all);
}

TEST(URLEscape, NullArgumentsWriteNothing) {
  char out[4] = "xyz";
  EXPECT_EQ(URLEscape(nullptr, out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(URLEscape("a", nullptr, 4), 0u);
  EXPECT_EQ(URLUnescape("a", out, 0), 0u);
}

}  // namespace

namespace {

TEST(UrlEscape, UnreservedStyleWritesWhatTheHttpLibraryWrites) {
  std::string all;
  // Zero can be included here, since both calls receive the length.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(handle);
  char* reference = curl_easy_escape(handle.get(), all.data(), static_cast<int>(all.size()));
  ASSERT_NE(reference, nullptr);
  EXPECT_EQ(wex::UrlEscape(all, wex::UrlEscapeStyle::kUnreserved), reference);
  curl_free(reference);
  EXPECT_EQ(wex::UrlEscape("a b/c~!", wex::UrlEscapeStyle::kUnreserved), "a%20b%2Fc~%21");
  EXPECT_EQ(wex::UrlEscape("a b/c~!", wex::UrlEscapeStyle::kParameter), "a%20b%2fc%7e!");
  EXPECT_EQ(wex::UrlEscape("", wex::UrlEscapeStyle::kUnreserved), "");
}

}  // namespace
