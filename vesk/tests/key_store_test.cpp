#include "key_store/key_store.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// Hands out small stand-in keys (fast) and counts them; can hold a generation until
// the test opens the gate.
class CountingGenerator {
 public:
  RsaKey operator()() {
    started.fetch_add(1);
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return open_; });
    }
    EVP_PKEY* key = EVP_PKEY_new();
    made.fetch_add(1);
    return RsaKey(key);
  }
  void Close() {
    std::lock_guard guard(lock_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard guard(lock_);
      open_ = true;
    }
    wake_.notify_all();
  }
  std::atomic<int> started{0};
  std::atomic<int> made{0};

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool open_ = true;
};

TEST(KeyStoreTest, GeneratesRsa2048WithExponent65537) {
  RsaKey key = GenerateRsaKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
}

TEST(KeyStoreTest, TakesReturnTheNewestKeyAndQueueAReplacement) {
  KeyStore store;  // real RSA generation
  KeyStoreConfig config;
  config.size.store(3);
  store.Initialize(&config);
  ASSERT_TRUE(WaitUntil([&] { return store.pool_size() == 3; }, 60s));
  std::vector<const EVP_PKEY*> produced = store.PooledKeys();

  // Three takes in a row: reverse order of production, each queues one replacement.
  std::vector<RsaKey> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(store.TakeKey());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(taken[i]);
    EXPECT_EQ(taken[i].get(), produced[2 - i]);
  }
  ASSERT_TRUE(WaitUntil([&] { return store.pool_size() == 3; }, 60s));
  for (const EVP_PKEY* key : store.PooledKeys()) {
    ASSERT_NE(key, nullptr);
    for (const auto& mine : taken) EXPECT_NE(key, mine.get());
  }
  store.Release();
  for (const EVP_PKEY* key : store.PooledKeys()) EXPECT_EQ(key, nullptr);
  EXPECT_EQ(store.pool_size(), 3u);
}

TEST(KeyStoreTest, EmptyPoolAnswersNullAndQueuesNothing) {
  CountingGenerator generator;
  KeyStore store([&] { return generator(); });
  KeyStoreConfig config;  // size 0
  store.Initialize(&config);
  EXPECT_EQ(store.TakeKey(), nullptr);
  store.Release();  // waits for the lane: anything queued would have run by now
  EXPECT_EQ(generator.started.load(), 0);
}

TEST(KeyStoreTest, FailedGenerationLeavesANullEntry) {
  KeyStore store([] { return RsaKey(); });
  KeyStoreConfig config;
  config.size.store(1);
  store.Initialize(&config);
  ASSERT_TRUE(WaitUntil([&] { return store.pool_size() == 1; }, 10s));
  EXPECT_EQ(store.TakeKey(), nullptr);  // the taker then generates its own
  ASSERT_TRUE(WaitUntil([&] { return store.pool_size() == 1; }, 10s));  // a replacement was queued
}

TEST(KeyStoreTest, ReleaseWaitsForTheKeyInProgressAndDropsTheQueue) {
  CountingGenerator generator;
  generator.Close();
  KeyStore store([&] { return generator(); });
  KeyStoreConfig config;
  config.size.store(5);
  store.Initialize(&config);
  ASSERT_TRUE(WaitUntil([&] { return generator.started.load() == 1; }, 10s));

  auto released = std::async(std::launch::async, [&] { store.Release(); });
  EXPECT_EQ(released.wait_for(100ms), std::future_status::timeout);  // held by the generation
  generator.Open();
  ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
  released.get();

  EXPECT_EQ(generator.made.load(), 1);  // the four queued generations were dropped
  ASSERT_EQ(store.pool_size(), 1u);      // the finished key joined the pool and was freed
  EXPECT_EQ(store.PooledKeys()[0], nullptr);
  store.RequestKey();                    // after Release: nothing
  EXPECT_EQ(generator.started.load(), 1);
  EXPECT_EQ(store.TakeKey(), nullptr);
}

}  // namespace
}  // namespace vesk
