/*
 * Compares the base64 encoder and decoder with the openssl command line in both directions, with
 * fixed pairs of bytes and text, and with malformed text that has to decode to an empty string.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "openssl_cli.h"
#include "testing/process.h"

namespace {

using vesk_test::ReadFile;
using vesk_test::RunOpenssl;
using vesk_test::WriteFile;

std::string Encode(const std::string& bytes) {
  return vesk::Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
std::string Decode(const std::string& text) { return vesk::Base64Decode(text.data(), text.size()); }

TEST(Base64, AgreesWithTheCommandLineBothWays) {
  testsupport::TempDir dir("b64");
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  // Lengths 1, 2 and 3 bring out each padding form, and 256 bytes leave one over (3 * 85 + 1). A
  // run of 0xfb encodes as "+/v7" repeated, which uses both non-alphanumeric characters, and its
  // 4000 characters would show up any line wrapping.
  for (const std::string& bytes : {std::string("f"), std::string("fo"), std::string("foo"), std::string("foobar"),
                                   binary, std::string(3000, '\xfb')}) {
    WriteFile(dir.path() / "in.bin", bytes);
    ASSERT_TRUE(RunOpenssl(dir.path(), {"base64", "-e", "-A", "-in", "in.bin", "-out", "out.b64"}));
    std::string reference = ReadFile(dir.path() / "out.b64");
    while (!reference.empty() && reference.back() == '\n') reference.pop_back();
    std::string ours = Encode(bytes);
    EXPECT_EQ(ours, reference) << bytes.size();
    EXPECT_EQ(ours.find('\n'), std::string::npos);
    EXPECT_EQ(Decode(reference), bytes) << bytes.size();
  }
}

TEST(Base64, Rfc4648VectorsAndEmptyInput) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.text);
    EXPECT_EQ(Decode(c.text), c.bytes);
  }
}

TEST(Base64, MalformedInputGivesNothing) {
  const char* malformed[] = {"!!!!", "*", "====", "\x80\x81", "QUJDRA", "QUJDRA=", "QUJD====", "Zg=a",
                             "A===", "QUJD\nQUJD", "QU JD", "QUJDRA==\n"};
  for (const char* text : malformed) EXPECT_EQ(Decode(text), "") << text;
  // The same characters without the padding, "QUJDRA", are refused above, so here the two '=' are
  // what makes the text valid.
  EXPECT_EQ(Decode("QUJDRA=="), "ABCD");
}

}  // namespace
