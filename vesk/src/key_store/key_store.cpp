/*
 * Keeps a stock of RSA keys so that a taker seldom waits for a slow generation. Initialize queues
 * the first keys, a single worker makes them, and TakeKey hands one out and queues its
 * replacement. The queue lock orders requests against Release, while the pool lock guards only the
 * vector, so neither is held during a generation. Release stops the worker before it frees the
 * pooled keys.
 */
#include "key_store/key_store.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "core/logger.h"

namespace vesk {

RsaKey GenerateRsaKey() {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* exponent = BN_new();
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure, so later calls never see a null context or exponent.
  const bool made = context && exponent && BN_set_word(exponent, RSA_F4) == 1 &&
                    EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(context, 2048) == 1 &&
                    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, exponent) == 1 &&
                    EVP_PKEY_generate(context, &key) == 1;
  // The set1 call copies the exponent, so it is freed here on success as well. These free
  // functions accept null.
  BN_free(exponent);
  EVP_PKEY_CTX_free(context);
  if (!made) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return RsaKey(key);
}

KeyStore& KeyStore::GetInstance() {
  static std::mutex lock;
  static KeyStore* instance = nullptr;
  std::lock_guard guard(lock);
  if (!instance) instance = new KeyStore();  // lives until the process ends
  return *instance;
}

KeyStore::KeyStore(Generator generate) : generate_(std::move(generate)) {}

KeyStore::~KeyStore() { Release(); }

void KeyStore::Initialize(const KeyStoreConfig* config) {
  config_ = config;
  // A null configuration counts as size 0, and no key is prepared.
  const uint32_t size = config ? config->size.load() : 0;
  VLOG_INFO << "[Initialize] KeyStore";
  VLOG_DEBUG << "              - size    : " << size;
  for (uint32_t i = 0; i < size; ++i) RequestKey();
}

void KeyStore::RequestKey() {
  std::lock_guard guard(queue_lock_);
  // Checked under the lock that Release uses to set the flag, so no work is pushed once Release
  // has set it.
  if (stopped_) return;
  worker_.Push([this] { Generate(); });
}

void KeyStore::Generate() {
  if (dropping_.load()) return;
  // Runs without the pool lock, so takers do not wait for it. A failed generation is still added,
  // as a null entry.
  RsaKey key = generate_();
  std::lock_guard guard(pool_lock_);
  pool_.push_back(std::move(key));
}

RsaKey KeyStore::TakeKey() {
  RsaKey key;
  {
    std::lock_guard guard(pool_lock_);
    // Nothing is queued here because nothing was removed. With size 3 and all three keys still
    // being made, an early taker gets null and three generations stay pending.
    if (pool_.empty()) return nullptr;
    key = std::move(pool_.back());
    pool_.pop_back();
  }
  // Called after the pool lock is let go, so the two locks are never held together here.
  RequestKey();
  return key;
}

void KeyStore::Release() {
  {
    std::lock_guard guard(queue_lock_);
    if (stopped_) return;
    VLOG_INFO << "[Release] KeyStore";
    stopped_ = true;
    // Atomic because the worker reads it in Generate without taking the queue lock.
    dropping_.store(true);
  }
  // Queued generations end at once; one in progress finishes and adds its key.
  worker_.Stop();
  std::lock_guard guard(pool_lock_);
  for (auto& key : pool_) key.reset();
}

size_t KeyStore::pool_size() const {
  std::lock_guard guard(pool_lock_);
  return pool_.size();
}

std::vector<const EVP_PKEY*> KeyStore::PooledKeys() const {
  std::lock_guard guard(pool_lock_);
  std::vector<const EVP_PKEY*> keys;
  keys.reserve(pool_.size());
  for (const auto& key : pool_) keys.push_back(key.get());
  return keys;
}

}  // namespace vesk
