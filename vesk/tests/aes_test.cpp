/*
 * Tests the AES helpers in three ways: against the openssl command line as an independent
 * reference, against each other, and with input that is too short or damaged. Data passes to and
 * from the tool through files in a temporary folder. The key and the plaintexts are fixed, so
 * failures can be repeated; in the GCM tests the IVs drawn while sealing are the varying part. The
 * CBC inputs come from the tool, since the helpers only decrypt that mode.
 */
#include "util/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "openssl_cli.h"
#include "testing/process.h"

namespace {

using vesk_test::Bytes;
using vesk_test::ReadFile;
using vesk_test::RunOpenssl;
using vesk_test::ToHexText;
using vesk_test::WriteFile;

// The session key is 32 ASCII characters; its bytes are the AES-256 key.
const std::string kKey = "0123456789abcdef0123456789abcdef";
const uint8_t* KeyBytes() { return reinterpret_cast<const uint8_t*>(kKey.data()); }

// The bytes start 7, 138, 13. As 131 is odd, all 256 values occur before the sequence repeats, so
// zero bytes and bytes above 0x7F are covered in longer texts.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return text;
}

// A failed seal leaves size at 0 while a successful one gives at least the 12 IV bytes, so the
// length alone tells them apart.
std::string Seal(const std::string& plain) {
  std::unique_ptr<uint8_t[]> out;
  uint32_t size = 0;
  vesk::AesGcmEncrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()),
                      KeyBytes(), out, size);
  return Bytes(out.get(), size);
}

// GCM without its tag is CTR mode whose counter starts at IV || 00000002, which the
// command line offers; so every sealed piece can be opened by the reference tool.
TEST(AesGcm, SealedPiecesMatchTheCommandLineCipher) {
  testsupport::TempDir dir("aesgcm");
  // The sizes lie around the 16-byte block: a single byte, one short of a block, exactly one, 62
  // blocks and 8 bytes, and 1024 whole blocks.
  for (size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{1000}, size_t{16384}}) {
    std::string plain = Pattern(size);
    std::string sealed = Seal(plain);
    // The length must hold before the cuts below, because substr(12) throws on a string shorter
    // than that.
    ASSERT_EQ(sealed.size(), size + 12) << size;
    std::string iv = sealed.substr(0, 12);
    WriteFile(dir.path() / "cipher.bin", sealed.substr(12));
    // The IV gives 24 hex digits and the counter the other 8 of the 16-byte block. Starting at 1
    // would shift the keystream by one block and the plaintext would not match.
    ASSERT_TRUE(RunOpenssl(dir.path(), {"enc", "-d", "-aes-256-ctr", "-K", ToHexText(kKey), "-iv",
                                        ToHexText(iv) + "00000002", "-in", "cipher.bin", "-out", "plain.bin"}))
        << ReadFile(dir.path() / "openssl.log");
    EXPECT_EQ(ReadFile(dir.path() / "plain.bin"), plain) << size;
  }
}

TEST(AesGcm, OpensPiecesSealedByTheCommandLine) {
  testsupport::TempDir dir("aesgcm");
  // The IV contains no zero byte, so the string built from the literal keeps all twelve.
  const std::string iv = "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b";
  // 5000 bytes are 312 blocks and 8 bytes, so the last block is a partial one.
  std::string plain = Pattern(5000);
  WriteFile(dir.path() / "plain.bin", plain);
  ASSERT_TRUE(RunOpenssl(dir.path(), {"enc", "-e", "-aes-256-ctr", "-K", ToHexText(kKey), "-iv",
                                      ToHexText(iv) + "00000002", "-in", "plain.bin", "-out", "cipher.bin"}));
  std::string sealed = iv + ReadFile(dir.path() / "cipher.bin");
  std::unique_ptr<uint8_t[]> out;
  uint32_t size = 0;
  vesk::AesGcmDecrypt(reinterpret_cast<const uint8_t*>(sealed.data()), static_cast<uint32_t>(sealed.size()),
                      KeyBytes(), out, size);
  ASSERT_EQ(size, plain.size());
  EXPECT_EQ(Bytes(out.get(), size), plain);
  EXPECT_EQ(out[size], 0) << "the plaintext is followed by a zero byte";
}

TEST(AesGcm, RoundTripUsesAFreshIvAndNeedsNoTag) {
  std::string plain = Pattern(1000);
  std::string first = Seal(plain);
  std::string second = Seal(plain);
  ASSERT_EQ(first.size(), 1012u);
  // Two random 12-byte IVs agree by chance once in 2^96, so equal ones mean that the IV is not
  // drawn anew. Under one key, a repeated IV would repeat the keystream.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  // Guards against a seal that merely copies its input, which the round trip below would not
  // notice if opening copied too.
  EXPECT_NE(first.substr(12), plain);

  std::unique_ptr<uint8_t[]> out;
  uint32_t size = 0;
  vesk::AesGcmDecrypt(reinterpret_cast<const uint8_t*>(first.data()), 1012, KeyBytes(), out, size);
  ASSERT_EQ(size, 1000u);
  EXPECT_EQ(Bytes(out.get(), size), plain);
  EXPECT_EQ(out[1000], 0);
}

TEST(AesGcm, ShortInputs) {
  std::string sealed = Seal("");
  EXPECT_EQ(sealed.size(), 12u) << "an empty piece seals to its IV";

  // Shorter than the IV: the output is left exactly as it was.
  std::unique_ptr<uint8_t[]> out(new uint8_t[3]{7, 8, 9});
  // The old pointer and a size of 3 are recorded because a replaced buffer or a size set to 0
  // would otherwise look like an ordinary failure.
  uint8_t* before = out.get();
  uint32_t size = 3;
  vesk::AesGcmDecrypt(reinterpret_cast<const uint8_t*>(sealed.data()), 11, KeyBytes(), out, size);
  EXPECT_EQ(out.get(), before);
  EXPECT_EQ(size, 3u);

  // Twelve bytes are a valid piece with an empty plaintext: the old buffer is replaced by one that
  // holds just the closing zero.
  vesk::AesGcmDecrypt(reinterpret_cast<const uint8_t*>(sealed.data()), 12, KeyBytes(), out, size);
  EXPECT_EQ(size, 0u);
  ASSERT_NE(out.get(), nullptr);
  EXPECT_EQ(out[0], 0);
}

// The one-buffer forms give the same bytes as the others: sealed by one, opened by the
// other, for sizes past a piece of the channel's default size.
TEST(AesGcm, PieceFormsMatchTheBufferForms) {
  // The last size is 196613 bytes, three full pieces and five bytes more; 0 covers the piece that
  // is only an IV.
  for (size_t size : {size_t{0}, size_t{1}, size_t{17}, size_t{65536}, size_t{65536 * 3 + 5}}) {
    const std::string plain = Pattern(size);
    const std::vector<uint8_t> sealed = vesk::SealPiece(
        std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), KeyBytes());
    ASSERT_EQ(sealed.size(), size + 12) << size;
    std::unique_ptr<uint8_t[]> out;
    uint32_t out_size = 0;
    vesk::AesGcmDecrypt(sealed.data(), static_cast<uint32_t>(sealed.size()), KeyBytes(), out, out_size);
    ASSERT_EQ(out_size, size);
    EXPECT_EQ(Bytes(out.get(), out_size), plain) << size;

    const std::string other = Seal(plain);
    // The extra byte keeps data() a real pointer for size 0. OpenPiece itself writes no closing
    // zero.
    std::vector<uint8_t> opened(size + 1);
    ASSERT_TRUE(vesk::OpenPiece(std::span(reinterpret_cast<const uint8_t*>(other.data()), other.size()), KeyBytes(),
                                opened.data()));
    EXPECT_EQ(Bytes(opened.data(), size), plain) << size;
  }
  // One byte of room is enough, since the length check returns before anything is written.
  uint8_t room[1];
  const uint8_t short_input[11] = {};
  EXPECT_FALSE(vesk::OpenPiece(short_input, KeyBytes(), room)) << "shorter than the IV";
}

// Supplies CBC input made by the command line and opens it with the helper. The test framework
// builds a new fixture object for each test, so each has its own folder; calls within one test
// overwrite the same two files.
class AesCbc : public ::testing::Test {
 protected:
  // IV || ciphertext as the config service sends it, made by the command line.
  std::string EncryptWithCommandLine(const std::string& plain, const std::string& key) {
    const std::string iv = "\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf";
    WriteFile(dir_.path() / "plain.bin", plain);
    // EXPECT is used because the fatal ASSERT form returns without a value and so does not compile
    // in a function that returns a string.
    EXPECT_TRUE(RunOpenssl(dir_.path(), {"enc", "-e", "-aes-256-cbc", "-K", ToHexText(key), "-iv", ToHexText(iv),
                                         "-in", "plain.bin", "-out", "cipher.bin"}));
    return iv + ReadFile(dir_.path() / "cipher.bin");
  }
  // The key must be 32 bytes long, as the cipher reads that many whatever the string's length is.
  static std::string Open(const std::string& input, const std::string& key) {
    return vesk::AesCbcDecrypt(reinterpret_cast<const uint8_t*>(input.data()), static_cast<uint32_t>(input.size()),
                               reinterpret_cast<const uint8_t*>(key.data()));
  }
  testsupport::TempDir dir_{"aescbc"};
};

TEST_F(AesCbc, OpensWhatTheCommandLineEncrypts) {
  // Seven bytes need 9 of padding; 16 bytes get a whole extra block, so the ciphertext is 32; 1000
  // bytes grow to 1008. The last text starts with zero bytes and needs its explicit length, or it
  // would be empty.
  for (const std::string& plain : {std::string("{\"a\":1}"), std::string(16, 'x'), Pattern(1000),
                                   std::string("\0\0\x01", 3)}) {
    std::string input = EncryptWithCommandLine(plain, kKey);
    EXPECT_EQ(Open(input, kKey), plain) << plain.size();
  }
}

TEST_F(AesCbc, FailuresGiveNothingNotAPartialPlaintext) {
  std::string plain = Pattern(100);
  // 100 bytes are padded to 112, so with the IV the input is 128 bytes long.
  std::string input = EncryptWithCommandLine(plain, kKey);
  std::string wrong_key = kKey;
  wrong_key[0] ^= 1;
  std::string bad_padding = input;
  // Changing one ciphertext byte scrambles the whole last block, padding included. Random bytes
  // can look like valid padding now and then, but with key, IV and text fixed the outcome is the
  // same in every run.
  bad_padding.back() ^= 0x55;
  // The ten bytes fail the length check; the other cases reach the cipher and fail when it
  // finishes. Without its last block the input still has 96 whole ciphertext bytes, but the
  // plaintext then ends in Pattern's byte 95, which is 164 and no valid padding length (1 to 16).
  struct Case {
    const char* name;
    std::string input;
    std::string key;
  } cases[] = {
      {"ten bytes", input.substr(0, 10), kKey},
      {"IV only", input.substr(0, 16), kKey},
      {"wrong key", input, wrong_key},
      {"damaged last block", bad_padding, kKey},
      {"not a whole block", input.substr(0, input.size() - 1), kKey},
      {"last block missing", input.substr(0, input.size() - 16), kKey},
  };
  // An empty result also rules out handing on the blocks that were decrypted before the padding
  // check failed.
  for (const Case& c : cases) EXPECT_EQ(Open(c.input, c.key), "") << c.name;
}

}  // namespace
