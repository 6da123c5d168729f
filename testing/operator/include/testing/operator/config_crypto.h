// Both ends of the config service's key exchange and document protection: the service's
// RSA key pair (public half served as a PKCS#1 "RSA PUBLIC KEY" PEM, the client's secret
// encrypted with PKCS#1 v1.5 padding), AES-256-CBC values (16-byte IV, then the PKCS#7
// padded ciphertext), Base64 on one line and MD5 in lowercase hex. Empty or nothing on failure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace testsupport::imitation {

class RsaKeyPair {
 public:
  // A new 2048-bit key with exponent 65537; nothing when generation failed.
  static std::optional<RsaKeyPair> Generate(int bits = 2048);

  std::string PublicKeyPem() const;  // "-----BEGIN RSA PUBLIC KEY-----" form
  // PKCS#1 v1.5 decryption with the private half.
  std::optional<std::string> Decrypt(std::string_view ciphertext) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  std::shared_ptr<EVP_PKEY> key_;
};

// PKCS#1 v1.5 encryption under a PKCS#1 PEM public key (what the engine does with the secret).
std::optional<std::string> RsaPublicEncrypt(std::string_view public_key_pem, std::string_view data);

std::string Base64Encode(std::string_view data);
// Strict: standard alphabet, "=" padding, no line breaks.
std::optional<std::string> Base64Decode(std::string_view text);

std::string Md5Hex(std::string_view data);

// `key` must be exactly 32 bytes. Encryption draws a fresh random IV.
std::optional<std::string> AesCbcEncrypt(std::string_view key, std::string_view plaintext);
std::optional<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv_and_ciphertext);

}  // namespace testsupport::imitation
