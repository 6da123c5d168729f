#include "wex/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

std::string Hex(const uint8_t* digest) {
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

// Feeds `input` in pieces of `step` bytes, as callers feed block by block.
std::string Md5Hex(const std::string& input, size_t step) {
  MD5Context context;
  MD5Init(&context);
  for (size_t at = 0; at < input.size(); at += step) {
    size_t n = std::min(step, input.size() - at);
    MD5Transform(&context, reinterpret_cast<const uint8_t*>(input.data()) + at, n);
  }
  return Hex(MD5Final(&context));
}

std::string OpenSslMd5Hex(const std::string& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr);
  return Hex(digest);
}

TEST(Md5, Rfc1321TestSuite) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, expected] : cases) {
    for (size_t step : {1u, 7u, 64u, 1000u}) EXPECT_EQ(Md5Hex(input, step), expected) << input << " step " << step;
    EXPECT_EQ(wex::Md5Hex(input.data(), input.size()), expected) << input;
  }
}

TEST(Md5, AgreesWithOpenSslAcrossPaddingBoundaries) {
  std::mt19937 rng(11);
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 121u, 128u, 4096u, 100003u}) {
    std::string input(n, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    EXPECT_EQ(Md5Hex(input, 64), OpenSslMd5Hex(input)) << n;
    EXPECT_EQ(Md5Hex(input, 13), OpenSslMd5Hex(input)) << n;
  }
}

TEST(Md5, FinalLeavesTheDigestTerminatedInTheBuffer) {
  MD5Context context;
  MD5Init(&context);
  EXPECT_EQ(context.state[0], 0x67452301u);
  EXPECT_EQ(context.count_low, 0u);
  EXPECT_EQ(context.big_endian, 0u);
  MD5Transform(&context, reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(context.count_low, 3u);
  uint8_t* digest = MD5Final(&context);
  EXPECT_EQ(digest, context.buffer);
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  for (int i = 16; i < 20; ++i) EXPECT_EQ(context.buffer[i], 0) << i;
}

TEST(Md5, SwappedTransformReadsByteSwappedWords) {
  // Data whose 32-bit words are byte-swapped, fed through the swapped variant, gives the
  // digest of the unswapped data.
  std::string data = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string swapped = data;
  for (size_t i = 0; i < swapped.size(); i += 4) std::swap(swapped[i], swapped[i + 3]), std::swap(swapped[i + 1], swapped[i + 2]);
  MD5Context plain, other;
  MD5Init(&plain);
  MD5Init(&other);
  MD5Transform(&plain, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  MD5TransformSwapped(&other, reinterpret_cast<const uint8_t*>(swapped.data()), swapped.size());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plain.state[i], other.state[i]) << i;
}

}  // namespace
