/*
 * Produces the channel's public key on demand and keeps a table of session keys by peer id. The
 * key pair is fetched on the first GetPublicKey call, so SetSessionKey can succeed only after
 * that. CreateSessionKey needs only the peer's key and works without an own pair. Both ways of
 * getting a session key end in the same table, where a newer key replaces the older one.
 */
#include "key_manager/key_manager.h"

#include <mutex>
#include <utility>

#include "core/logger.h"
#include "peer/handshake_key.h"

namespace vesk {

KeyManager::KeyManager(std::string channel_id, KeyStore& store, Generator generate)
    : channel_id_(std::move(channel_id)), store_(store), generate_(std::move(generate)) {}

KeyManager::~KeyManager() { Release(); }

std::shared_ptr<const Bytes> KeyManager::GetPublicKey(std::string_view /*peer_id*/) {
  // Held throughout, so that a second caller waits for this key instead of making one.
  std::unique_lock guard(lock_);
  if (public_key_) return public_key_;
  // A pair kept from an earlier call whose PEM text came out empty is used again instead of taking
  // another from the store.
  if (!key_pair_) {
    key_pair_ = store_.TakeKey();
    // TakeKey gives null for an empty pool and for a pooled entry whose generation failed. Either
    // way a key is made here, while the lock is held.
    if (!key_pair_ && generate_) key_pair_ = generate_();
    if (!key_pair_) {
      VLOG_ERROR_C("channel", channel_id_) << "Failed to get public key";
      return nullptr;
    }
  }
  const std::string pem = PublicKeyPem(key_pair_.get());
  if (!pem.empty()) public_key_ = std::make_shared<const Bytes>(pem.begin(), pem.end());
  if (!public_key_) VLOG_ERROR_C("channel", channel_id_) << "Failed to get public key";
  return public_key_;
}

Bytes KeyManager::CreateSessionKey(std::span<const uint8_t> peer_public_key, std::string_view peer_id) {
  const std::string session_key = MakeSessionKey();
  if (session_key.empty()) return {};
  std::optional<Bytes> wrapped = EncryptSessionKey(peer_public_key, session_key);
  if (!wrapped) return {};
  // Taken only now, so making and wrapping the key does not block other callers. Nothing is stored
  // unless the wrapping worked.
  std::unique_lock guard(lock_);
  session_keys_.insert_or_assign(std::string(peer_id), session_key);
  return std::move(*wrapped);
}

bool KeyManager::SetSessionKey(std::string_view peer_id, std::span<const uint8_t> wrapped) {
  // Held during decryption too, because Release could otherwise free the key pair while it is in
  // use.
  std::unique_lock guard(lock_);
  if (!key_pair_) return false;
  std::optional<std::string> session_key = DecryptSessionKey(key_pair_.get(), wrapped);
  if (!session_key) return false;
  session_keys_.insert_or_assign(std::string(peer_id), std::move(*session_key));
  return true;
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
  // Stored session keys stay readable. SetSessionKey answers false while there is no pair.
  key_pair_.reset();
}

}  // namespace vesk
