/*
 * Checks Base64EncodeCore against fixed vectors, against OpenSSL on seeded pseudo-random bytes,
 * and with null arguments. Both output tests go through Encode, which copies the result into an
 * Encoded and frees the buffer, so they handle no raw memory.
 */
#include "utility/base64_core.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

struct Encoded {
  int result;
  std::string text;
  uint32_t length;
  bool tail_zero;  // every byte after the text, up to 2n+7, is zero
};

Encoded Encode(const std::string& input) {
  BIN in{static_cast<uint32_t>(input.size()), reinterpret_cast<uint8_t*>(const_cast<char*>(input.data()))};
  BIN out{0, nullptr};
  // Braced initializers run left to right, so the call has filled out before out.length is read.
  Encoded e{Base64EncodeCore(&in, &out), {}, out.length, true};
  if (e.result == 0) {
    // Copies up to the first NUL, not by out.length, so comparing the two lengths later is a real
    // check.
    e.text.assign(reinterpret_cast<char*>(out.data));
    // For "foo", n is 3 and the length 4, so bytes 4 to 12 are read; the buffer must hold 2n+7
    // bytes.
    for (size_t i = out.length; i < 2 * input.size() + 7; ++i) e.tail_zero = e.tail_zero && out.data[i] == 0;
    std::free(out.data);
  }
  return e;
}

TEST(Base64EncodeCore, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"user:pass", "dXNlcjpwYXNz"},
  };
  for (const auto& [input, expected] : cases) {
    Encoded e = Encode(input);
    EXPECT_EQ(e.result, 0) << input;
    EXPECT_EQ(e.text, expected) << input;
    EXPECT_EQ(e.length, std::string(expected).size()) << input;
    EXPECT_TRUE(e.tail_zero) << input;
  }
}

TEST(Base64EncodeCore, AgreesWithOpenSsl) {
  std::mt19937 rng(7);
  for (size_t n : {1u, 2u, 3u, 4u, 63u, 64u, 65u, 1000u, 4099u}) {
    std::string input(n, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    // Four characters per started group of three, plus the NUL EVP_EncodeBlock appends: n = 4
    // gives 9.
    std::vector<unsigned char> reference(4 * ((n + 2) / 3) + 1);
    int len = EVP_EncodeBlock(reference.data(), reinterpret_cast<const unsigned char*>(input.data()),
                              static_cast<int>(n));
    Encoded e = Encode(input);
    ASSERT_EQ(e.result, 0);
    EXPECT_EQ(e.text, std::string(reinterpret_cast<char*>(reference.data()), static_cast<size_t>(len))) << n;
    EXPECT_TRUE(e.tail_zero) << n;
  }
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
