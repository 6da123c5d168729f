// vesk::KeyManager: one channel's keys for the peer handshake. It holds the channel's
// RSA-2048 key pair (taken from the key store's pool, generated here only when the pool
// gives none), hands out its public half as PKCS#1 PEM for handshake requests, and keeps
// one 32-character session key per peer: made and wrapped for the peer when this side
// accepts a handshake, unwrapped with the own private key when the peer accepted ours.
// The key functions are those of peer/handshake_key.h; the characters of a session key
// are themselves the AES-256 key of the pieces.
// Owned by the channel; every operation takes the manager's reader/writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "key_store/key_store.h"
#include "msg/message.h"

namespace vesk {

class KeyManager {
 public:
  using Generator = KeyStore::Generator;

  // `channel_id` tags the log records; `store` lends the prepared keys; `generate` makes
  // a key when the store has none.
  explicit KeyManager(std::string channel_id, KeyStore& store = KeyStore::GetInstance(),
                      Generator generate = GenerateRsaKey);
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;
  virtual ~KeyManager();

  // The own public key as PEM text ("BEGIN RSA PUBLIC KEY"), made once and then shared;
  // null when no key pair could be had (the next call tries again). `peer_id` is unused.
  std::shared_ptr<const Bytes> GetPublicKey(std::string_view peer_id);
  // A fresh session key for `peer_id`, stored (replacing an earlier one) and answered
  // wrapped under the peer's PEM PKCS#1 public key (EncryptSessionKey: a 2048-bit RSA
  // key, RSA-OAEP with SHA-1); empty, and nothing stored, when the key is not such a key
  // or the wrapping fails.
  Bytes CreateSessionKey(std::span<const uint8_t> peer_public_key, std::string_view peer_id);
  // Unwraps a session key the peer made for us (DecryptSessionKey) and stores it; false,
  // and nothing stored, without an own key pair, when the bytes do not open, or when
  // they hold anything but a session key (32 lowercase hex characters).
  bool SetSessionKey(std::string_view peer_id, std::span<const uint8_t> wrapped);
  std::optional<std::string> GetSessionKey(std::string_view peer_id) const;
  void RemoveSessionKey(std::string_view peer_id);
  // Frees the key pair; the public key text stays valid for those who share it.
  void Release();

 private:
  const std::string channel_id_;
  KeyStore& store_;
  const Generator generate_;

  RsaKey key_pair_;
  std::shared_ptr<const Bytes> public_key_;
  std::map<std::string, std::string, std::less<>> session_keys_;
  mutable std::shared_mutex lock_;
};

}  // namespace vesk
