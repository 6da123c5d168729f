// vesk::KeyStore: a pool of pre-generated RSA key pairs (2048 bits, exponent 65537),
// refilled in the background on one lane, one new key for every key taken. The key
// manager of each channel takes its key from here and generates one itself only when the
// pool gives none. One store per process (GetInstance); it owns the keys it holds, and a
// key taken out belongs to the taker.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/tasker.h"
#include "server/config_records.h"

namespace vesk {

struct RsaKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using RsaKey = std::unique_ptr<EVP_PKEY, RsaKeyDeleter>;

// A new 2048-bit RSA key pair with exponent 65537; null on failure.
RsaKey GenerateRsaKey();

class KeyStore {
 public:
  using Generator = std::function<RsaKey()>;

  // The process's store, created on first use.
  static KeyStore& GetInstance();

  // A store of its own (tests); `generate` makes each key.
  explicit KeyStore(Generator generate = GenerateRsaKey);
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;
  virtual ~KeyStore();

  // Keeps `config` (owned by the configuration holder) and queues `size` generations.
  void Initialize(const KeyStoreConfig* config);
  // Queues one generation; nothing after Release. Any thread.
  void RequestKey();
  // The most recently produced key, and one generation queued in its place; null (and
  // nothing queued) when the pool is empty. A null answer may also be a failed
  // generation: the taker then generates one itself.
  RsaKey TakeKey();
  // Drops the queued generations, waits for one in progress (its key joins the pool),
  // then frees every pooled key (the entries stay, null).
  void Release();

  // Entries in the pool, null ones included.
  size_t pool_size() const;
  // The pooled keys in order of production (null for an empty entry), for inspection.
  std::vector<const EVP_PKEY*> PooledKeys() const;

 private:
  void Generate();

  std::vector<RsaKey> pool_;
  mutable std::mutex pool_lock_;
  Generator generate_;
  const KeyStoreConfig* config_ = nullptr;
  std::mutex queue_lock_;
  bool stopped_ = false;              // guarded by queue_lock_
  std::atomic<bool> dropping_{false}; // queued generations end at once
  Tasker<std::function<void()>, true> worker_;  // last: its lane ends before the rest goes
};

}  // namespace vesk
