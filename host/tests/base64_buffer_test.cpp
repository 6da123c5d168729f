/*
 * Checks the base64 decoder by a table of accepted and refused texts, by null arguments and by a
 * round trip over all 256 byte values. A decode answers 0 and fills the buffer, or answers -1 and
 * leaves it empty. After each table row Base64FreeBuffer must bring the buffer back to null and
 * zero, whichever way the decode went.
 */
#include "host/base64_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "host/data_buffer.h"

namespace {

struct Case {
  const char* name;
  const char* text;
  int32_t result;
  std::string bytes;
};

// "TWFu" is 19, 22, 5, 46 in six-bit values, which join to 4D 61 6E, "Man". In "TWE=" the E is 4
// (000100), so the two bits under the pad are zero; the F of "TWF=" is 5 (000101) and leaves a one
// there. Byte C6 without its top bit would be 46, an F, and the text would wrongly decode.
const Case kCases[] = {
    {"empty text", "", 0, ""},
    {"one group", "TWFu", 0, "Man"},
    {"one pad", "TWE=", 0, "Ma"},
    {"two pads", "TQ==", 0, "M"},
    {"plus and slash", "+/+/", 0, "\xfb\xff\xbf"},
    {"leading blanks skipped", " \t TWFu", 0, "Man"},
    {"trailing CR LF and dash dropped", "TWFu\r\n-- \t", 0, "Man"},
    {"length not multiple of 4", "TWF", -1, ""},
    {"inner blank", "TW Fu", -1, ""},
    {"character outside alphabet", "TW*u", -1, ""},
    {"high byte is not folded onto the alphabet", "TW\xc6u", -1, ""},
    {"trailing junk kept while only 3 remain", "TWF\n", -1, ""},
    {"leading newline is not skipped", "\nTWFu", -1, ""},
    {"padding inside the text", "T=Fu", -1, ""},
    {"three pads", "T===", -1, ""},
    {"stray bits under the padding", "TWF=", -1, ""},
};

TEST(Base64DecodeAlloc, DecodesAsTheTableSays) {
  for (const Case& c : kCases) {
    DataBuffer out;
    // A length no row expects, so a failure that forgets to reset it shows.
    out.length = 77;
    EXPECT_EQ(Base64DecodeAlloc(c.text, &out), c.result) << c.name;
    if (c.result == 0) {
      ASSERT_NE(out.data, nullptr) << c.name;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length), c.bytes) << c.name;
    } else {
      // A failure leaves nothing allocated behind.
      EXPECT_EQ(out.data, nullptr) << c.name;
      EXPECT_EQ(out.length, 0u) << c.name;
    }
    Base64FreeBuffer(&out);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.length, 0u);
  }
}

TEST(Base64DecodeAlloc, NullArgumentsFail) {
  DataBuffer out;
  EXPECT_EQ(Base64DecodeAlloc(nullptr, &out), -1);
  EXPECT_EQ(Base64DecodeAlloc("TWFu", nullptr), -1);
  Base64FreeBuffer(nullptr);
}

TEST(Base64DecodeAlloc, RoundTripsEveryByteValue) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw;
  for (int i = 0; i < 256; ++i) raw.push_back(static_cast<char>(i));
  raw += "xyz";  // 259 bytes: the last group carries one byte and two pads
  std::string encoded;
  size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    // The bytes go through uint8_t because a signed char from 0x80 up would smear ones over the
    // group. Bytes 0, 1, 2 give 0x000102, which is 0, 0, 4, 2, or "AAEC".
    uint32_t g = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) encoded.push_back(kAlphabet[(g >> s) & 63]);
  }
  ASSERT_EQ(raw.size() - i, 1u);
  uint32_t g = uint8_t(raw[i]) << 16;
  encoded.push_back(kAlphabet[(g >> 18) & 63]);
  encoded.push_back(kAlphabet[(g >> 12) & 63]);
  encoded += "==";
  DataBuffer out;
  ASSERT_EQ(Base64DecodeAlloc(encoded.c_str(), &out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length), raw);
  Base64FreeBuffer(&out);
}

}  // namespace
