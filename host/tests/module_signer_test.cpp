/*
 * Signs generated modules and messages with freshly issued certificates through openssl and checks
 * which code the signer checks return for each. The suite makes two CAs and three certificates
 * once; before each test the process-wide signer settings are set to trust the first CA, and
 * afterwards they are reset. A module test goes through MakeSignedModule, which writes the module,
 * its digest and the signature file, then may damage one of them, and ends in Check. Message tests
 * pass the Base64 text straight to VerifySignedMessage.
 */
#include "host/module_signer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "host_test_env.h"
#include "testing/test_ca.h"

namespace {

using testsupport::IssuedCertificate;
using testsupport::RunOpenssl;
using testsupport::TestCa;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison later on.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl or the signer check reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Fixtures made by the test run: two CAs, signers with accepted and foreign names.
class SignerFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("signer");
    other_dir_ = new testsupport::TempDir("signer-other");
    ca_ = new std::optional<TestCa>(TestCa::Create(dir_->path(), "Signer Test CA"));
    other_ca_ = new std::optional<TestCa>(TestCa::Create(other_dir_->path(), "Unknown CA"));
    // Leaving early keeps the three certificates empty, so SetUp fails each test instead of an
    // empty CA being dereferenced here.
    if (!*ca_ || !*other_ca_) return;
    good_ = (*ca_)->Issue("good", "Orvel Vantor Co., Ltd.", TestCa::CodeSigningExtensions());
    // Same CA as the good signer but another name, so only the name check can turn it down.
    foreign_ = (*ca_)->Issue("foreign", "Someone Else Ltd.", TestCa::CodeSigningExtensions());
    // The good signer's name again, but issued by the CA that the settings leave out: a matching
    // name must not make up for an untrusted chain.
    untrusted_ = (*other_ca_)->Issue("untrusted", "Orvel Vantor Co., Ltd.", TestCa::CodeSigningExtensions());
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
    delete dir_;
    delete other_dir_;
  }

  void SetUp() override {
    // The tests dereference these optionals without checking them, so a failed setup has to stop
    // here.
    ASSERT_TRUE(good_ && foreign_ && untrusted_);
    SignerCheckSettings settings;
    settings.signer_certificates = (*ca_)->ca_certificate().string();
    SetSignerCheckSettings(settings);
  }
  // The settings are shared by the whole process; resetting them keeps this suite's CA from
  // reaching later tests.
  void TearDown() override { SetSignerCheckSettings(SignerCheckSettings{}); }

  // A module with its signature file, signed by the given signers.
  std::filesystem::path MakeSignedModule(const std::string& name,
                                         const std::vector<const IssuedCertificate*>& signers) {
    // With no signers the module and digest are written but no signature file, which the unsigned
    // case needs and which lets the broken-file tests write their own.
    auto module = work_.path() / name;
    std::string bytes;
    // A fixed pattern gives the same bytes on every run: i = 8 gives 1048 ^ 1 = 1049, stored as
    // 0x19. The 5000 bytes also keep offset 1234, which the tampering case changes, inside the
    // file.
    for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>((i * 131) ^ (i >> 3)));
    WriteAll(module, bytes);
    auto digest = work_.path() / (name + ".sha256");
    EXPECT_TRUE(RunOpenssl(work_.path(), {"dgst", "-sha256", "-binary", "-out", digest.string(), module.string()}));
    if (!signers.empty()) {
      // What gets signed is the raw 32-byte digest, not the module. With -nodetach the digest
      // travels inside the signature file.
      std::vector<std::string> args{"cms", "-sign", "-binary", "-nodetach", "-md", "sha256", "-outform", "DER",
                                    "-in", digest.string(), "-out", SignatureFileFor(module.string())};
      // Each -signer and -inkey pair adds one signer entry to the same message, so two signers
      // give a message with two entries.
      for (const IssuedCertificate* s : signers) {
        args.insert(args.end(), {"-signer", s->certificate.string(), "-inkey", s->key.string()});
      }
      EXPECT_TRUE(RunOpenssl(work_.path(), args));
    }
    return module;
  }

  // A Base64 signed message carrying `content`.
  std::string MakeSignedMessage(const std::string& content, const IssuedCertificate& signer) {
    // The three file names are fixed, so a second call in the same test overwrites the first one's
    // files; the caller keeps only the returned text.
    auto in = work_.path() / "content.bin";
    auto der = work_.path() / "message.p7s";
    auto b64 = work_.path() / "message.sig";
    WriteAll(in, content);
    EXPECT_TRUE(RunOpenssl(work_.path(), {"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in",
                                          in.string(), "-out", der.string(), "-signer", signer.certificate.string(),
                                          "-inkey", signer.key.string()}));
    // -A writes the Base64 as one line. The line end added to the result below means that a
    // message must still decode with trailing CR and LF.
    EXPECT_TRUE(RunOpenssl(work_.path(), {"base64", "-A", "-in", der.string(), "-out", b64.string()}));
    return ReadAll(b64) + "\r\n";
  }

  // Not static, so each test gets an empty folder, while the CAs and their folders last for the
  // whole suite.
  testsupport::TempDir work_{"modules"};
  static testsupport::TempDir* dir_;
  static testsupport::TempDir* other_dir_;
  static std::optional<TestCa>* ca_;
  static std::optional<TestCa>* other_ca_;
  static std::optional<IssuedCertificate> good_, foreign_, untrusted_;
};

testsupport::TempDir* SignerFixtures::dir_ = nullptr;
testsupport::TempDir* SignerFixtures::other_dir_ = nullptr;
std::optional<TestCa>* SignerFixtures::ca_ = nullptr;
std::optional<TestCa>* SignerFixtures::other_ca_ = nullptr;
std::optional<IssuedCertificate> SignerFixtures::good_, SignerFixtures::foreign_, SignerFixtures::untrusted_;

int32_t Check(const std::filesystem::path& module) { return VerifyFileSigner(module.wstring().c_str()); }

TEST_F(SignerFixtures, FileSignerMatrix) {
  auto good = MakeSignedModule("good.so", {&*good_});
  EXPECT_EQ(Check(good), kSignerOk);

  // One flipped bit changes the module's digest while the signature file stays intact, so the
  // result is kSignerNotTrusted and not kSignerBadSignature.
  auto tampered = MakeSignedModule("tampered.so", {&*good_});
  std::string bytes = ReadAll(tampered);
  bytes[1234] = static_cast<char>(bytes[1234] ^ 0x01);
  WriteAll(tampered, bytes);
  EXPECT_EQ(Check(tampered), kSignerNotTrusted);

  EXPECT_EQ(Check(MakeSignedModule("foreign.so", {&*foreign_})), kSignerNotAccepted);
  EXPECT_EQ(Check(MakeSignedModule("unsigned.so", {})), kSignerNotOneEntry);
  EXPECT_EQ(Check(MakeSignedModule("untrusted.so", {&*untrusted_})), kSignerNotTrusted);
  // One accepted signer is not enough: a second entry makes the count wrong, and the result is the
  // same as for no signature file.
  EXPECT_EQ(Check(MakeSignedModule("two.so", {&*good_, &*foreign_})), kSignerNotOneEntry);
  EXPECT_EQ(Check(work_.path() / "missing.so"), kSignerCannotOpenFile);
}

TEST_F(SignerFixtures, BrokenSignatureFiles) {
  auto garbage = MakeSignedModule("garbage.so", {});
  WriteAll(SignatureFileFor(garbage.string()), "this is no signed-data message");
  // A file with content that cannot be parsed has its own code, whereas the empty file below
  // counts like an absent one.
  EXPECT_EQ(Check(garbage), kSignerNoEntry);

  auto empty = MakeSignedModule("empty.so", {});
  WriteAll(SignatureFileFor(empty.string()), "");
  EXPECT_EQ(Check(empty), kSignerNotOneEntry);

  // The signature value sits at the end of the message: change its last byte.
  auto flipped = MakeSignedModule("flipped.so", {&*good_});
  std::string sig = ReadAll(SignatureFileFor(flipped.string()));
  // XOR with a non-zero value is certain to change the byte, and the length stays the same, so the
  // message still parses and only the signature value is wrong.
  sig.back() = static_cast<char>(sig.back() ^ 0x5A);
  WriteAll(SignatureFileFor(flipped.string()), sig);
  EXPECT_EQ(Check(flipped), kSignerBadSignature);
}

TEST_F(SignerFixtures, NoConfiguredSignerCertificateTrustsNothing) {
  auto good = MakeSignedModule("good.so", {&*good_});
  SignerCheckSettings settings;
  // This file does not exist. The check must then trust nothing, even a module that passes under
  // the suite's normal settings.
  settings.signer_certificates = (work_.path() / "none.pem").string();
  SetSignerCheckSettings(settings);
  EXPECT_EQ(Check(good), kSignerNotTrusted);
  // Pinning the signer certificate itself is enough.
  settings.signer_certificates = good_->certificate.string();
  SetSignerCheckSettings(settings);
  EXPECT_EQ(Check(good), kSignerOk);
}

TEST_F(SignerFixtures, SignedMessageHandsOutItsContent) {
  std::string text = MakeSignedMessage("<update version=\"1.0.0.6\"/>", *good_);
  DataBuffer content;
  ASSERT_EQ(VerifySignedMessage(text.c_str(), &content), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(content.data), content.length), "<update version=\"1.0.0.6\"/>");
  FreeDataBuffer(&content);
  EXPECT_EQ(content.data, nullptr);
  EXPECT_EQ(content.length, 0u);
  // Freeing a buffer that is already emptied, and freeing null, must both be harmless.
  FreeDataBuffer(&content);
  FreeDataBuffer(nullptr);
}

TEST_F(SignerFixtures, SignedMessageFailures) {
  // One buffer goes through all the failing calls, so the two checks at the end show that none of
  // them left content in it.
  DataBuffer untouched;
  EXPECT_EQ(VerifySignedMessage(nullptr, &untouched), 87u);
  EXPECT_EQ(VerifySignedMessage("TWFu", nullptr), 87u);
  EXPECT_EQ(VerifySignedMessage("not*base64", &untouched), 0xFFFFFFFFu);  // the decoder's -1
  EXPECT_EQ(VerifySignedMessage("TWFu", &untouched), 0x8009310Bu);        // decodes, but is no message
  // A signer with the wrong name gives the same value as failed decoding, so callers cannot tell
  // the two apart by the code.
  EXPECT_EQ(VerifySignedMessage(MakeSignedMessage("x", *foreign_).c_str(), &untouched), 0xFFFFFFFFu);
  uint32_t chain = VerifySignedMessage(MakeSignedMessage("x", *untrusted_).c_str(), &untouched);
  // The chain result is a set of flags, so only this bit is tested and others may be set beside
  // it.
  EXPECT_NE(chain & kChainUntrustedRoot, 0u) << std::hex << chain;
  EXPECT_EQ(untouched.data, nullptr);
  EXPECT_EQ(untouched.length, 0u);
}

}  // namespace
