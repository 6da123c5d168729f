#include "key_manager/key_manager.h"

#include <climits>
#include <mutex>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "core/logger.h"
#include "util/hex.h"

namespace vesk {

namespace {

struct ContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(OSSL_ENCODER_CTX* ctx) const { OSSL_ENCODER_CTX_free(ctx); }
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
template <typename T>
using Owned = std::unique_ptr<T, ContextFree>;

// PKCS#1 RSAPublicKey in PEM ("type-specific" is that structure, not SubjectPublicKeyInfo).
std::shared_ptr<const Bytes> WritePublicKeyPem(EVP_PKEY* key) {
  Owned<OSSL_ENCODER_CTX> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr));
  if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0) return nullptr;
  unsigned char* data = nullptr;
  size_t size = 0;
  if (OSSL_ENCODER_to_data(encoder.get(), &data, &size) != 1 || data == nullptr) return nullptr;
  auto pem = std::make_shared<const Bytes>(data, data + size);
  OPENSSL_free(data);
  return pem;
}

RsaKey ReadPublicKeyPem(std::span<const uint8_t> pem) {
  if (pem.empty()) return nullptr;
  EVP_PKEY* decoded = nullptr;
  Owned<OSSL_DECODER_CTX> decoder(OSSL_DECODER_CTX_new_for_pkey(&decoded, "PEM", "type-specific", "RSA",
                                                                OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr));
  if (!decoder) return nullptr;
  const unsigned char* cursor = pem.data();
  size_t left = pem.size();
  if (OSSL_DECODER_from_data(decoder.get(), &cursor, &left) != 1) {
    EVP_PKEY_free(decoded);
    return nullptr;
  }
  return RsaKey(decoded);
}

// RSA-OAEP with SHA-1 for the digest and for MGF1.
bool SetOaepSha1(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1;
}

}  // namespace

KeyManager::KeyManager(std::string channel_id, KeyStore& store, Generator generate)
    : channel_id_(std::move(channel_id)), store_(store), generate_(std::move(generate)) {}

KeyManager::~KeyManager() { Release(); }

std::shared_ptr<const Bytes> KeyManager::GetPublicKey(std::string_view /*peer_id*/) {
  // Held throughout, so that a second caller waits for this key instead of making one.
  std::unique_lock guard(lock_);
  if (public_key_) return public_key_;
  if (!key_pair_) {
    key_pair_ = store_.TakeKey();
    if (!key_pair_ && generate_) key_pair_ = generate_();
    if (!key_pair_) {
      VLOG_ERROR_C("channel", channel_id_) << "Failed to get public key";
      return nullptr;
    }
  }
  public_key_ = WritePublicKeyPem(key_pair_.get());
  if (!public_key_) VLOG_ERROR_C("channel", channel_id_) << "Failed to get public key";
  return public_key_;
}

Bytes KeyManager::CreateSessionKey(std::span<const uint8_t> peer_public_key, std::string_view peer_id) {
  RsaKey peer_key = ReadPublicKeyPem(peer_public_key);
  if (!peer_key) return {};

  uint8_t seed[20];
  if (RAND_bytes(seed, sizeof(seed)) != 1) return {};
  const std::string session_key = HexDigest("md5", seed, sizeof(seed));
  if (session_key.size() != kSessionKeySize) return {};

  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(peer_key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !SetOaepSha1(ctx.get())) return {};
  const int modulus = EVP_PKEY_get_size(peer_key.get());
  if (modulus <= 0) return {};
  Bytes wrapped(static_cast<size_t>(modulus), 0);
  size_t length = wrapped.size();
  if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &length, reinterpret_cast<const uint8_t*>(session_key.data()),
                       session_key.size()) != 1) {
    return {};
  }
  wrapped.resize(length);

  std::unique_lock guard(lock_);
  session_keys_.insert_or_assign(std::string(peer_id), session_key);
  return wrapped;
}

void KeyManager::SetSessionKey(std::string_view peer_id, std::span<const uint8_t> wrapped) {
  std::unique_lock guard(lock_);
  if (!key_pair_ || wrapped.empty()) return;
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_pair_.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !SetOaepSha1(ctx.get())) return;
  const int modulus = EVP_PKEY_get_size(key_pair_.get());
  if (modulus <= 0) return;
  // The plaintext never exceeds the modulus; anything but a whole session key is refused.
  Bytes plain(static_cast<size_t>(modulus), 0);
  size_t length = plain.size();
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, wrapped.data(), wrapped.size()) != 1) return;
  if (length != kSessionKeySize) return;
  session_keys_.insert_or_assign(std::string(peer_id),
                                 std::string(reinterpret_cast<const char*>(plain.data()), length));
}

std::optional<std::string> KeyManager::GetSessionKey(std::string_view peer_id) const {
  std::shared_lock guard(lock_);
  auto found = session_keys_.find(peer_id);
  if (found == session_keys_.end()) return std::nullopt;
  return found->second;
}

void KeyManager::RemoveSessionKey(std::string_view peer_id) {
  std::unique_lock guard(lock_);
  auto found = session_keys_.find(peer_id);
  if (found != session_keys_.end()) session_keys_.erase(found);
}

void KeyManager::Release() {
  VLOG_INFO << "[Release] KeyManager";
  std::unique_lock guard(lock_);
  key_pair_.reset();
}

}  // namespace vesk
