/*
 * Wraps the OpenSSL calls behind the key exchange and the sealed documents: RSA with PKCS#1 v1.5
 * padding for short secrets, AES-256-CBC for texts, and Base64 and MD5 as helpers. Sealed data
 * travels as a 16-byte IV followed by the ciphertext, so AesCbcDecrypt needs nothing but the key
 * and what AesCbcEncrypt returned. Failures come back as an empty optional or an empty string, not
 * as exceptions of OpenSSL.
 */
#include "testing/operator/config_crypto.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <vector>

namespace testsupport::imitation {

namespace {

// One deleter for the OpenSSL types used here, so that every early return releases what was made
// so far.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  void operator()(OSSL_ENCODER_CTX* ctx) const { OSSL_ENCODER_CTX_free(ctx); }
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Both directions share the same steps. The input is limited by the key: with 2048 bits a
// ciphertext has 256 bytes and a plaintext at most 245, as the padding takes 11.
std::optional<std::string> PkeyCrypt(EVP_PKEY* key, std::string_view input, bool encrypt) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return std::nullopt;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0) return std::nullopt;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return std::nullopt;
  size_t size = 0;
  auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
  // The call without an output buffer asks for the largest possible size. The second call sets the
  // real one, which is smaller when decrypting, hence the resize.
  if (run(ctx.get(), nullptr, &size, Bytes(input), input.size()) <= 0) return std::nullopt;
  std::string output(size, '\0');
  if (run(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &size, Bytes(input), input.size()) <= 0) {
    return std::nullopt;
  }
  output.resize(size);
  return output;
}

// Handles the raw ciphertext without its IV. The sizes are checked first because OpenSSL takes
// bare pointers and would read past a shorter key or IV.
std::optional<std::string> AesCbc(std::string_view key, std::string_view iv, std::string_view input, bool encrypt) {
  if (key.size() != 32 || iv.size() != 16) return std::nullopt;
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Bytes(key), Bytes(iv), encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  // Padding adds 1 to 16 bytes, so 16 bytes of input become 32 and one spare block is enough.
  std::string output(input.size() + 16, '\0');
  int written = 0;
  int final_written = 0;
  auto* out = reinterpret_cast<unsigned char*>(output.data());
  if (EVP_CipherUpdate(ctx.get(), out, &written, Bytes(input), static_cast<int>(input.size())) != 1) return std::nullopt;
  // When decrypting, this is where a broken padding or an incomplete last block shows.
  if (EVP_CipherFinal_ex(ctx.get(), out + written, &final_written) != 1) return std::nullopt;
  output.resize(static_cast<size_t>(written + final_written));
  return output;
}

}  // namespace

void RsaKeyPair::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::optional<RsaKeyPair> RsaKeyPair::Generate(int bits) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return std::nullopt;
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) return std::nullopt;
  EVP_PKEY* key = nullptr;  // exponent 65537 is the default
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return std::nullopt;
  RsaKeyPair pair;
  // From here the key belongs to the shared pointer, so copies of the pair share one key, freed
  // with the last of them.
  pair.key_ = std::shared_ptr<EVP_PKEY>(key, Free());
  return pair;
}

std::string RsaKeyPair::PublicKeyPem() const {
  // "type-specific" is the PKCS#1 RSAPublicKey structure, not SubjectPublicKeyInfo.
  Owned<OSSL_ENCODER_CTX> ctx(OSSL_ENCODER_CTX_new_for_pkey(key_.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM",
                                                            "type-specific", nullptr));
  if (!ctx) return {};
  // A null pointer makes the encoder allocate the buffer itself; it then belongs to this function,
  // which must free it after copying.
  unsigned char* data = nullptr;
  size_t size = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &size) != 1) return {};
  std::string pem(reinterpret_cast<char*>(data), size);
  OPENSSL_free(data);
  return pem;
}

std::optional<std::string> RsaKeyPair::Decrypt(std::string_view ciphertext) const {
  return PkeyCrypt(key_.get(), ciphertext, false);
}

// The counterpart of Decrypt: it expects the key in the form PublicKeyPem writes and gives nothing
// for text that does not decode as such.
std::optional<std::string> RsaPublicEncrypt(std::string_view public_key_pem, std::string_view data) {
  // The decoder keeps the address of this pointer and fills it in while decoding, so it must
  // outlive the decoder's work; ownership passes to `key` afterwards.
  EVP_PKEY* raw = nullptr;
  Owned<OSSL_DECODER_CTX> ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", "type-specific", "RSA",
                                                            OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr));
  if (!ctx) return std::nullopt;
  const unsigned char* in = Bytes(public_key_pem);
  size_t left = public_key_pem.size();
  if (OSSL_DECODER_from_data(ctx.get(), &in, &left) != 1 || raw == nullptr) return std::nullopt;
  Owned<EVP_PKEY> key(raw);
  return PkeyCrypt(key.get(), data, true);
}

std::string Base64Encode(std::string_view data) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte, which the resize
  // removes: 5 bytes need 8 characters and a buffer of 9.
  std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), Bytes(data),
                                static_cast<int>(data.size()));
  text.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return text;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Stricter than EVP_DecodeBlock, which tolerates surrounding white space: here just the alphabet
  // passes, with "=" in the last two places and nothing but "=" after it.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alphabet && !padding) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string data(text.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data()), Bytes(text),
                                static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TWE=" yields 3, of which 1 is cut to leave the
  // 2 real ones.
  size_t pad = (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
  data.resize(static_cast<size_t>(written) - pad);
  return data;
}

// Gives 32 lowercase hex characters, which is exactly the key length AesCbc asks for; a failed
// digest gives an empty text, which AesCbc refuses as a key.
std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// A fresh random IV makes two seals of one text differ. A text of 20 bytes gives 16 + 32 = 48.
std::optional<std::string> AesCbcEncrypt(std::string_view key, std::string_view plaintext) {
  std::string iv(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16) != 1) return std::nullopt;
  auto ciphertext = AesCbc(key, iv, plaintext, true);
  if (!ciphertext) return std::nullopt;
  return iv + *ciphertext;
}

std::optional<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv_and_ciphertext) {
  if (iv_and_ciphertext.size() < 16) return std::nullopt;
  return AesCbc(key, iv_and_ciphertext.substr(0, 16), iv_and_ciphertext.substr(16), false);
}

}  // namespace testsupport::imitation
