/*
 * Checks the Base64 functions against fixed vectors and against OpenSSL's encoder, which serves as
 * the independent reference for random inputs. The string functions are tested for round trips,
 * refusals and trimming. Base64EncodeCore, which hands back a malloc'd block through a BIN, is
 * reached through a wrapper that copies the result out and frees the block.
 */
#include "wex/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

std::string RandomBytes(size_t n, std::mt19937& rng) {
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

std::string OpenSslEncode(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes but leaves out of its return value: 4 bytes need 4 * 2 + 1 = 9.
  std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
  int length = EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(text.data()), static_cast<size_t>(length));
}

TEST(Base64, Rfc4648VectorsBothWays) {
  // The last pair splits into the values 62, 63, 62, 63, which covers the two symbols of the
  // alphabet that are neither letters nor digits.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(wex::Base64Encode(bytes.data(), bytes.size()), text) << text;
    EXPECT_EQ(wex::Base64Decode(text), bytes) << text;
  }
}

TEST(Base64, AgreesWithOpenSslAndRoundTrips) {
  std::mt19937 rng(7);
  // The sizes cover each remainder modulo 3, so no padding, one '=' and two '=' all occur. The
  // fixed seed makes a failure repeatable.
  for (size_t n : {1u, 2u, 3u, 4u, 63u, 64u, 65u, 1000u, 4099u}) {
    std::string bytes = RandomBytes(n, rng);
    std::string text = wex::Base64Encode(bytes.data(), bytes.size());
    EXPECT_EQ(text, OpenSslEncode(bytes)) << n;
    EXPECT_EQ(wex::Base64Decode(text), bytes) << n;
  }
}

TEST(Base64, RefusesEveryMalformedText) {
  // In the last two texts the final character carries bits that belong to no byte: 'h' is 33
  // (100001), whose low four bits must be zero before "==", as they are in 'g' (100000).
  const char* malformed[] = {
      "Zm9", "Zm9vY", "Zm9vYg=",  // not whole groups
      "Zm 9v", "Zm9v\n", "Zm*v",  // a character outside the alphabet
      "Zm\xc6v", "\x80\x81\x82\x83",  // bytes above 127 are not folded onto the alphabet
      "====", "Z===", "Zg=a", "Zg==Zm9v", "Zm=v",  // padding other than at the end of the last group
      "Zh==", "Zm9=",  // stray bits under the padding
  };
  for (const char* text : malformed) EXPECT_EQ(wex::Base64Decode(text), std::nullopt) << text;
}

TEST(Base64, TrimsTheBlanksAroundPastedTexts) {
  // The end is treated more broadly than the start: line breaks and '-' go as well as spaces and
  // tabs. Trimming there stops at three characters, so "ab\n\n" loses just one newline.
  const std::pair<const char*, const char*> cases[] = {
      {" \t TWFu", "TWFu"},      {"TWFu\r\n-- \t", "TWFu"}, {"\nTWFu", "\nTWFu"},  // only blanks lead
      {"TW Fu", "TW Fu"},        {"TWF\n", "TWF"},          {"ab\n\n", "ab\n"},   // three characters stay
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(wex::TrimBase64Blanks(text), trimmed) << text;
}

struct Encoded {
  int result;
  std::string text;
  uint32_t length;
  bool tail_zero;  // every byte after the text, up to 2n+7, is zero
};

Encoded EncodeCore(const std::string& input) {
  BIN in{static_cast<uint32_t>(input.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(input.data()))};
  BIN out{0, nullptr};
  // Braced initializers are evaluated left to right, so out.length is read after the call has set
  // it. With parentheses that order would not be guaranteed.
  Encoded e{Base64EncodeCore(&in, &out), {}, out.length, true};
  if (e.result == 0) {
    // Reads up to the first NUL, so comparing the text's size with length later also proves that
    // the terminator sits in the right place.
    e.text.assign(reinterpret_cast<char*>(out.data));
    // Starts at the terminator itself; for 3 input bytes it checks offsets 4 to 12.
    for (size_t i = out.length; i < 2 * input.size() + 7; ++i) e.tail_zero = e.tail_zero && out.data[i] == 0;
    std::free(out.data);
  }
  return e;
}

TEST(Base64EncodeCore, WritesTheTerminatedTextIntoAZeroFilledBlock) {
  std::vector<std::string> inputs = {"", "f", "fo", "foo", "foob", "fooba", "foobar", "user:pass"};
  std::mt19937 rng(7);
  for (size_t n : {1u, 2u, 3u, 4u, 63u, 64u, 65u, 1000u, 4099u}) inputs.push_back(RandomBytes(n, rng));
  for (const std::string& input : inputs) {
    Encoded e = EncodeCore(input);
    EXPECT_EQ(e.result, 0) << input.size();
    EXPECT_EQ(e.text, OpenSslEncode(input)) << input.size();
    EXPECT_EQ(e.length, e.text.size()) << input.size();
    EXPECT_TRUE(e.tail_zero) << input.size();
  }
  EXPECT_EQ(EncodeCore("user:pass").text, "dXNlcjpwYXNz");
  EXPECT_EQ(EncodeCore("fooba").text, "Zm9vYmE=");
}

TEST(Base64EncodeCore, RefusesNullArguments) {
  BIN in{3, nullptr};
  BIN out{0, nullptr};
  EXPECT_EQ(Base64EncodeCore(nullptr, &out), -1);
  EXPECT_EQ(Base64EncodeCore(&in, nullptr), -1);
  EXPECT_EQ(Base64EncodeCore(&in, &out), -1);  // a length without bytes
  EXPECT_EQ(out.data, nullptr);
}

}  // namespace
