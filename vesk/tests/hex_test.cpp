/*
 * Checks the digest and hex helpers against outside references and fixed tables. Digests are
 * compared with what the openssl command prints for the same bytes, exchanged through files in a
 * temporary directory, while number formatting is checked against known texts and random strings
 * by their shape.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "openssl_cli.h"
#include "testing/process.h"

namespace {

using vesk_test::ReadFile;
using vesk_test::RunOpenssl;
using vesk_test::WriteFile;

std::string Digest(const char* name, const std::string& data) {
  return vesk::HexDigest(name, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

TEST(HexDigest, AgreesWithTheCommandLine) {
  testsupport::TempDir dir("dgst");
  for (const char* name : {"sha256", "md5"}) {
    for (const std::string& data : {std::string(), std::string("abc"), std::string(100000, '\x5a')}) {
      WriteFile(dir.path() / "in.bin", data);
      ASSERT_TRUE(RunOpenssl(dir.path(), {"dgst", std::string("-") + name, "-r", "-out", "out.txt", "in.bin"}));
      std::string reference = ReadFile(dir.path() / "out.txt");
      // With -r the tool prints the hex digest, a space and then the file name, so cutting at the
      // first space leaves just the digest.
      reference = reference.substr(0, reference.find(' '));
      EXPECT_EQ(Digest(name, data), reference) << name << " " << data.size();
    }
  }
  EXPECT_EQ(Digest("sha256", "").size(), 64u);
  EXPECT_EQ(Digest("md5", "").size(), 32u);
  // An unknown digest name is reported as an empty string, not as an error.
  EXPECT_EQ(Digest("no-such-digest", "abc"), "");
}

// Short values are padded with zeros on the left: 66051 is 0x10203 and becomes 00010203. A value
// too wide for the field gives all zeros instead of losing digits.
TEST(ToHex, WidthRules) {
  struct Case {
    uint64_t value;
    size_t width;
    const char* text;
  } cases[] = {
      {66051, 8, "00010203"},        {4886718345ull, 8, "00000000"},  // nine digits do not fit eight
      {0xffffffffull, 8, "ffffffff"}, {0, 8, "00000000"},
      {0xa1b2c3d4e5f6ull, 12, "a1b2c3d4e5f6"}, {0x1a1b2c3d4e5f6ull, 12, "000000000000"},
      {5, 0, ""},                    {0xffffffffffffffffull, 16, "ffffffffffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(vesk::ToHex(c.value, c.width), c.text) << c.value;
}

TEST(RandomHexString, TenLowercaseHexCharactersThatVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string text = vesk::RandomHexString();
    ASSERT_EQ(text.size(), 10u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
