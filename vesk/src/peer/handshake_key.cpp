/*
 * Makes a session key, wraps it for the holder of an RSA key and unwraps it again. PublicKeyPem
 * writes the public half as text, EncryptSessionKey reads such text and encrypts the key with it,
 * and DecryptSessionKey recovers the key with the private half. Both directions set their padding
 * through SetOaep, so they agree on it. Failures come back as an empty string or nullopt, which
 * callers must test before using the result.
 */
#include "peer/handshake_key.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "peer/peer_message.h"
#include "util/hex.h"
#include "util/openssl_handles.h"

namespace vesk {
namespace {

// The PKCS #1 public key of a PEM text (one "RSA PUBLIC KEY" block; nothing else).
Pkey ReadPublicKey(std::span<const uint8_t> pem) {
  // Bounds the text before the decoder parses it.
  if (pem.empty() || pem.size() > 16 * 1024) return nullptr;
  EVP_PKEY* decoded = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &decoded, "PEM", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!decoder) return nullptr;
  const unsigned char* cursor = pem.data();
  size_t left = pem.size();
  if (OSSL_DECODER_from_data(decoder.get(), &cursor, &left) != 1) {
    // Ownership passes to a Pkey only on success, so a key the decoder may have set is released
    // here; EVP_PKEY_free accepts null.
    EVP_PKEY_free(decoded);
    return nullptr;
  }
  return Pkey(decoded);
}

bool SetOaep(EVP_PKEY_CTX* ctx) {
  // The OAEP digest and the MGF1 digest are both SHA-1 and must be the same on both sides, or
  // decryption fails. This padding uses 42 bytes of the modulus size, which limits how long the
  // plain text can be.
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1;
}

bool IsRsaOfSize(EVP_PKEY* key, int bits) {
  return key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1 && EVP_PKEY_get_bits(key) == bits;
}

}  // namespace

std::string MakeSessionKey() {
  std::array<uint8_t, 20> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return {};
  std::string key = HexDigest("md5", random.data(), random.size());
  // Done with OPENSSL_cleanse because a plain memset of a buffer about to go out of scope may be
  // optimised away.
  OPENSSL_cleanse(random.data(), random.size());
  return IsValidSessionKey(key) ? key : std::string();
}

std::string PublicKeyPem(EVP_PKEY* key) {
  if (key == nullptr) return {};
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr));
  if (!encoder) return {};
  unsigned char* data = nullptr;
  size_t length = 0;
  if (OSSL_ENCODER_to_data(encoder.get(), &data, &length) != 1) return {};
  // Built with the explicit length, as the encoder's buffer is not promised to end in a zero byte.
  // The library allocated it, so OPENSSL_free releases it after the copy.
  std::string pem(reinterpret_cast<const char*>(data), length);
  OPENSSL_free(data);
  return pem;
}

std::optional<Bytes> WrapWithPublicKey(std::span<const uint8_t> public_key_pem, std::span<const uint8_t> plain) {
  Pkey key = ReadPublicKey(public_key_pem);
  if (!IsRsaOfSize(key.get(), kSessionKeyRsaBits)) return std::nullopt;
  PkeyContext ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !SetOaep(ctx.get())) return std::nullopt;
  size_t length = 0;
  // With a null output this call only reports the size needed. RSA output is as long as the
  // modulus, so a size other than the expected one is refused before anything is allocated.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) != 1 ||
      length != kMaxEncryptedSessionKeyLength) {
    return std::nullopt;
  }
  Bytes out(length, 0);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain.data(), plain.size()) != 1 ||
      length != kMaxEncryptedSessionKeyLength) {
    return std::nullopt;
  }
  return out;
}

std::optional<Bytes> EncryptSessionKey(std::span<const uint8_t> public_key_pem, std::string_view session_key) {
  if (!IsValidSessionKey(session_key)) return std::nullopt;
  const auto* plain = reinterpret_cast<const uint8_t*>(session_key.data());
  return WrapWithPublicKey(public_key_pem, std::span<const uint8_t>(plain, session_key.size()));
}

std::optional<std::string> DecryptSessionKey(EVP_PKEY* private_key, std::span<const uint8_t> encrypted) {
  if (private_key == nullptr || EVP_PKEY_is_a(private_key, "RSA") != 1) return std::nullopt;
  const int size = EVP_PKEY_get_size(private_key);
  // RSA ciphertext has exactly the length of the modulus. Any RSA key size is taken here, whereas
  // WrapWithPublicKey insists on kSessionKeyRsaBits.
  if (size <= 0 || encrypted.size() != static_cast<size_t>(size)) return std::nullopt;
  PkeyContext ctx(EVP_PKEY_CTX_new(private_key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !SetOaep(ctx.get())) return std::nullopt;
  // Room for whatever the padding holds: a peer chooses what it wraps, not how much we
  // keep.
  size_t length = 0;
  // The size reported here is an upper bound; the second call sets length to the real one, which
  // is why the key is built from length and not from plain.size().
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, encrypted.data(), encrypted.size()) != 1) {
    return std::nullopt;
  }
  std::vector<unsigned char> plain(length, 0);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, encrypted.data(), encrypted.size()) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  std::string key(reinterpret_cast<const char*>(plain.data()), length);
  // Has to follow the copy into key; it wipes the whole buffer, including the part beyond length.
  OPENSSL_cleanse(plain.data(), plain.size());
  // Decrypting proves only that the padding was right, so the text must still have the form of a
  // session key.
  if (!IsValidSessionKey(key)) return std::nullopt;
  return key;
}

}  // namespace vesk
