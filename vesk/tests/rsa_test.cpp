/*
 * Encrypts with the library's RSA public key function and opens the result with the openssl
 * command line, so a second implementation judges the ciphertext. The suite's set-up leaves one
 * key in a temporary directory in three PEM forms: the tests pass the public ones to Encrypt, and
 * the decryption helper uses the private one. Ciphertext travels as Base64 text, and an empty
 * string means refusal.
 */
#include "util/rsa.h"

#include <gtest/gtest.h>

#include <string>

#include "openssl_cli.h"
#include "testing/process.h"
#include "util/base64.h"

namespace {

using vesk_test::ReadFile;
using vesk_test::RunOpenssl;
using vesk_test::WriteFile;

// One key pair per test program run, made by the command line; never committed.
class RsaPublicEncrypt : public ::testing::Test {
 protected:
  // The private key comes first because both public files are derived from it.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("rsa");
    ASSERT_TRUE(RunOpenssl(dir_->path(), {"genrsa", "-out", "private.pem", "2048"}));
    ASSERT_TRUE(RunOpenssl(dir_->path(), {"rsa", "-in", "private.pem", "-RSAPublicKey_out", "-out", "pkcs1.pem"}));
    ASSERT_TRUE(RunOpenssl(dir_->path(), {"rsa", "-in", "private.pem", "-pubout", "-out", "spki.pem"}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Encrypt(const std::string& data, const std::string& pem) {
    return vesk::RsaPublicEncrypt(reinterpret_cast<const uint8_t*>(data.data()), data.size(), pem.data(), pem.size());
  }
  // Opens our Base64 ciphertext with the command line's Base64 and private key.
  static std::string DecryptWithCommandLine(const std::string& base64) {
    WriteFile(dir_->path() / "cipher.b64", base64 + "\n");
    // -A reads the Base64 as one line: 256 cipher bytes make 344 characters. The bracketed return
    // values match no secret used here, so a failed comparison names the step that broke.
    if (!RunOpenssl(dir_->path(), {"base64", "-d", "-A", "-in", "cipher.b64", "-out", "cipher.bin"})) return "<base64>";
    if (!RunOpenssl(dir_->path(), {"pkeyutl", "-decrypt", "-inkey", "private.pem", "-pkeyopt",
                                   "rsa_padding_mode:pkcs1", "-in", "cipher.bin", "-out", "plain.bin"})) {
      return "<rsa>";
    }
    return ReadFile(dir_->path() / "plain.bin");
  }
  static testsupport::TempDir* dir_;
};
testsupport::TempDir* RsaPublicEncrypt::dir_ = nullptr;

// The lengths are 24 with a zero byte inside, 1, and 245, the most a 256-byte modulus holds after
// 11 bytes of padding.
TEST_F(RsaPublicEncrypt, TheCommandLineOpensWhatWeEncryptUnderAPkcs1Key) {
  std::string pem = ReadFile(dir_->path() / "pkcs1.pem");
  ASSERT_NE(pem.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  // The config service's secret: 10 random bytes and a 14-digit time stamp.
  for (const std::string& secret : {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x00" "20240102030405", 24),
                                    std::string("x"), std::string(245, 'k')}) {
    std::string base64 = Encrypt(secret, pem);
    ASSERT_FALSE(base64.empty()) << secret.size();
    EXPECT_EQ(vesk::Base64Decode(base64.data(), base64.size()).size(), 256u);
    EXPECT_EQ(DecryptWithCommandLine(base64), secret) << secret.size();
  }
}

TEST_F(RsaPublicEncrypt, PaddingIsRandomised) {
  std::string pem = ReadFile(dir_->path() / "pkcs1.pem");
  // PKCS#1 v1.5 encryption pads with random bytes, so equal ciphertexts would mean the padding is
  // fixed.
  EXPECT_NE(Encrypt("same", pem), Encrypt("same", pem));
}

TEST_F(RsaPublicEncrypt, RefusesOtherKeyFormsAndOversizedData) {
  std::string pem = ReadFile(dir_->path() / "pkcs1.pem");
  std::string spki = ReadFile(dir_->path() / "spki.pem");
  ASSERT_NE(spki.find("BEGIN PUBLIC KEY"), std::string::npos);
  EXPECT_EQ(Encrypt("secret", spki), "") << "SubjectPublicKeyInfo is not the PKCS#1 form";
  EXPECT_EQ(Encrypt("secret", ""), "");
  // The PEM frame is well formed, but AAAA decodes to three zero bytes, which are no DER key.
  EXPECT_EQ(Encrypt("secret", "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n"), "");
  EXPECT_EQ(Encrypt("secret", pem.substr(0, pem.size() / 2)), "");
  EXPECT_EQ(Encrypt(std::string(246, 'k'), pem), "") << "more than 2048-bit PKCS#1 v1.5 can hold";
}

}  // namespace
