/*
 * Checks percent-escaping byte by byte through a pointer and a length, so zero bytes and
 * unterminated buffers count too.
 */
#include "util/url_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Escape(const std::string& text) { return vesk::UrlEscape(text.data(), text.size()); }

TEST(UrlEscape, KeepsUnreservedAndWritesUpperCaseHex) {
  EXPECT_EQ(Escape("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(Escape("a+b/c=d e"), "a%2Bb%2Fc%3Dd%20e");
  EXPECT_EQ(Escape("!()*"), "%21%28%29%2A");
  // The explicit length keeps the zero byte, where a plain literal would end.
  EXPECT_EQ(Escape(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(Escape(""), "");
}

TEST(UrlEscape, ReadsOnlyTheGivenBytes) {
  const char text[] = {'a', 'b', '/'};  // not terminated
  EXPECT_EQ(vesk::UrlEscape(text, 2), "ab");
}

}  // namespace
