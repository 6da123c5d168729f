/*
 * Tests how two sides agree on a session key. One manager hands out its RSA public key, the other
 * makes a session key and returns it wrapped for that key, and the first unwraps and stores it
 * under the peer's name. So GetPublicKey has to come before SetSessionKey on the receiving side.
 * Key pairs come from a shared store's pool or, when that is empty, from the manager's own
 * generator. The openssl command serves as an independent partner for the key and padding formats.
 */
#include "key_manager/key_manager.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_cli.h"
#include "peer/handshake_key.h"
#include "server/config_records.h"
#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;
using vesk_test::ReadFile;
using vesk_test::RunOpenssl;
using vesk_test::WriteFile;

// Returns a view, not a copy, so the text must outlive every use of the span.
std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool IsSessionKeyText(const std::string& key) {
  if (key.size() != kSessionKeyLength) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Real RSA-2048 keys, counted.
struct CountingGenerator {
  // Atomic because the generator can run on threads other than the one reading the count.
  std::atomic<int> made{0};
  KeyStore::Generator get() {
    // The lambda keeps a pointer to this object, so the counter must outlive whatever holds the
    // generator.
    return [this] {
      made.fetch_add(1);
      return GenerateRsaKey();
    };
  }
};

// A key store without prepared keys: the key manager must make its own.
struct EmptyStore {
  CountingGenerator store_generator;
  KeyStore store{store_generator.get()};
};

TEST(KeyManagerTest, PublicKeyIsPkcs1PemOfRsa2048AndMadeOnce) {
  KeyStoreConfig config;
  config.size = 2;
  CountingGenerator store_generator;
  KeyStore store(store_generator.get());
  store.Initialize(&config);
  // RSA key generation takes a varying amount of time, hence the generous limit; the wait ends as
  // soon as the pool is full.
  ASSERT_TRUE(WaitUntil([&] { return store.pool_size() == 2; }, 60s));

  CountingGenerator own_generator;
  KeyManager manager("u1_main_p1", store, own_generator.get());
  auto first = manager.GetPublicKey("peer");
  ASSERT_TRUE(first);
  auto second = manager.GetPublicKey("other");
  // This compares the shared pointers, not the bytes: the peer name makes no difference, and one
  // text serves all callers.
  EXPECT_EQ(first, second) << "the same shared text both times";
  EXPECT_EQ(own_generator.made, 0) << "the pool had keys";
  // One key taken, one replacement asked for: the pool is back to two, three made.
  ASSERT_TRUE(WaitUntil([&] { return store.pool_size() == 2 && store_generator.made == 3; }, 60s));

  const std::string pem = AsText(*first);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // RSA label marks the PKCS#1 form, which -RSAPublicKey_in below expects.
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u) << pem;
  testsupport::TempDir dir("keymgr");
  WriteFile(dir.path() / "public.pem", pem);
  ASSERT_TRUE(RunOpenssl(dir.path(), {"rsa", "-RSAPublicKey_in", "-in", "public.pem", "-noout", "-text", "-out",
                                      "text.txt"}));
  const std::string text = ReadFile(dir.path() / "text.txt");
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 65537"), std::string::npos) << text;
}

TEST(KeyManagerTest, EmptyPoolMakesTheKeyOnTheCallersThread) {
  EmptyStore empty;
  CountingGenerator own_generator;
  KeyManager manager("c", empty.store, own_generator.get());
  std::vector<std::thread> callers;
  std::vector<std::shared_ptr<const Bytes>> keys(4);
  for (size_t i = 0; i < keys.size(); ++i) {
    // Each thread writes to its own slot of a vector that is already full size, so the results
    // need no lock.
    callers.emplace_back([&, i] { keys[i] = manager.GetPublicKey("p"); });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(keys[0]);
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(own_generator.made, 1) << "concurrent callers wait for the one key";
}

// A failed attempt must not be remembered: two calls run the generator twice, and the third gets a
// key once generation works. A default RsaKey stands for failure.
TEST(KeyManagerTest, NoKeyAtAllAnswersNoneAndTriesAgainNextTime) {
  EmptyStore empty;
  std::atomic<int> attempts{0};
  bool succeed = false;
  KeyManager manager("c", empty.store, [&] {
    attempts.fetch_add(1);
    return succeed ? GenerateRsaKey() : RsaKey();
  });
  EXPECT_EQ(manager.GetPublicKey("p"), nullptr);
  EXPECT_EQ(manager.GetPublicKey("p"), nullptr);
  EXPECT_EQ(attempts, 2);
  succeed = true;
  EXPECT_NE(manager.GetPublicKey("p"), nullptr);
}

// Two channels' key managers: what one wraps for the other opens there to the same key.
TEST(KeyManagerTest, SessionKeyRoundTripBetweenTwoKeyPairs) {
  EmptyStore empty;
  KeyManager requester("c", empty.store);
  KeyManager acceptor("c", empty.store);
  auto requester_key = requester.GetPublicKey("acceptor");
  ASSERT_TRUE(requester_key);

  const Bytes wrapped = acceptor.CreateSessionKey(*requester_key, "requester");
  // RSA output is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(wrapped.size(), 256u);
  auto made = acceptor.GetSessionKey("requester");
  // The side that makes the key also stores it, under the name of the peer it was wrapped for.
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(IsSessionKeyText(*made)) << *made;

  requester.SetSessionKey("acceptor", wrapped);
  EXPECT_EQ(requester.GetSessionKey("acceptor"), made);

  // A new handshake replaces the key; the wrapped bytes differ each time.
  const Bytes again = acceptor.CreateSessionKey(*requester_key, "requester");
  EXPECT_NE(again, wrapped);
  auto replaced = acceptor.GetSessionKey("requester");
  EXPECT_NE(replaced, made);
  requester.SetSessionKey("acceptor", again);
  EXPECT_EQ(requester.GetSessionKey("acceptor"), replaced);

  requester.RemoveSessionKey("acceptor");
  EXPECT_FALSE(requester.GetSessionKey("acceptor").has_value());
  requester.RemoveSessionKey("acceptor");  // absent: nothing happens
}

// The reference tool holds the other key pair: it opens what we wrap, and what it wraps
// with OAEP SHA-1 opens here only when it is exactly a session key long.
class KeyManagerOpensslTest : public ::testing::Test {
 protected:
  // Prepares both directions: pkcs1.pem is the tool's public key for us to wrap with, and ours.pem
  // is our public key for the tool. The matching private.pem stays with the tool.
  void SetUp() override {
    ASSERT_TRUE(RunOpenssl(dir_.path(), {"genrsa", "-out", "private.pem", "2048"}));
    ASSERT_TRUE(RunOpenssl(dir_.path(), {"rsa", "-in", "private.pem", "-RSAPublicKey_out", "-out", "pkcs1.pem"}));
    own_key_ = manager_.GetPublicKey("tool");
    ASSERT_TRUE(own_key_);
    WriteFile(dir_.path() / "ours.pem", AsText(*own_key_));
  }
  // Names the padding and both hashes explicitly, so the result does not hang on the tool's
  // defaults. Encryption and decryption share these options because they have to agree.
  std::vector<std::string> Oaep(std::vector<std::string> args) {
    for (const char* option : {"rsa_padding_mode:oaep", "rsa_oaep_md:sha1", "rsa_mgf1_md:sha1"}) {
      args.push_back("-pkeyopt");
      args.push_back(option);
    }
    return args;
  }
  // What the tool wraps for us.
  Bytes WrapForUs(const std::string& plain) {
    WriteFile(dir_.path() / "plain.bin", plain);
    // An ASSERT can return only from a void function, so a failed run is recorded here and the
    // reading goes on.
    EXPECT_TRUE(RunOpenssl(dir_.path(), Oaep({"pkeyutl", "-encrypt", "-pubin", "-inkey", "ours.pem", "-in",
                                               "plain.bin", "-out", "wrapped.bin"})));
    const std::string wrapped = ReadFile(dir_.path() / "wrapped.bin");
    return Bytes(wrapped.begin(), wrapped.end());
  }

  testsupport::TempDir dir_{"keymgr"};
  EmptyStore empty_;
  // Must follow the store it is constructed with, since members are built in order of declaration.
  KeyManager manager_{"c", empty_.store};
  std::shared_ptr<const Bytes> own_key_;
};

TEST_F(KeyManagerOpensslTest, ToolOpensTheKeyWeWrapForIt) {
  const std::string tool_key = ReadFile(dir_.path() / "pkcs1.pem");
  const Bytes wrapped = manager_.CreateSessionKey(AsBytes(tool_key), "tool");
  ASSERT_EQ(wrapped.size(), 256u);
  WriteFile(dir_.path() / "wrapped.bin", AsText(wrapped));
  ASSERT_TRUE(RunOpenssl(dir_.path(), Oaep({"pkeyutl", "-decrypt", "-inkey", "private.pem", "-in", "wrapped.bin",
                                             "-out", "opened.bin"})));
  // The tool's plain text must equal the stored key byte for byte, so no terminator or length
  // prefix is wrapped along with it.
  EXPECT_EQ(ReadFile(dir_.path() / "opened.bin"), manager_.GetSessionKey("tool").value());
}

TEST_F(KeyManagerOpensslTest, OnlyAWholeSessionKeyIsTaken) {
  struct Case {
    const char* name;
    std::string plain;
    bool stored;
  };
  // Length and alphabet both count: the fourth case has the right length but contains capitals and
  // a g. The 214 bytes are the OAEP maximum here, 256 minus two 20-byte hashes minus 2.
  const std::vector<Case> cases = {
      {"32 characters", std::string("0123456789abcdef0123456789abcdef"), true},
      {"31 characters", std::string(31, 'a'), false},
      {"33 characters", std::string(33, 'b'), false},
      {"32 characters, not lowercase hex", std::string("0123456789ABCDEF0123456789abcdeg"), false},
      {"longest that fits", std::string(214, 'c'), false},
      {"one byte", std::string("x"), false},
  };
  for (const Case& c : cases) {
    // Clears the key of the previous round, because a refused key leaves the stored one in place
    // and would make a rejected case look accepted.
    manager_.RemoveSessionKey("tool");
    manager_.SetSessionKey("tool", WrapForUs(c.plain));
    auto stored = manager_.GetSessionKey("tool");
    EXPECT_EQ(stored.has_value(), c.stored) << c.name;
    if (c.stored) {
      EXPECT_EQ(*stored, c.plain) << c.name;
    }
  }
  // A refused key leaves an earlier one alone.
  manager_.SetSessionKey("tool", WrapForUs(cases[0].plain));
  manager_.SetSessionKey("tool", WrapForUs(std::string(40, 'd')));
  EXPECT_EQ(manager_.GetSessionKey("tool"), cases[0].plain);
}

TEST_F(KeyManagerOpensslTest, BytesThatDoNotDecryptStoreNothing) {
  Bytes wrapped = WrapForUs(std::string(32, 'e'));
  // One flipped bit spoils the whole decrypted block, so the OAEP check fails. The other inputs
  // miss the 256-byte length, by one byte on either side and by far.
  wrapped[100] ^= 0x01;
  for (const Bytes& bad : {wrapped, Bytes{}, Bytes(255, 1), Bytes(257, 1), Bytes(4096, 0xFF)}) {
    manager_.SetSessionKey("tool", bad);
    EXPECT_FALSE(manager_.GetSessionKey("tool").has_value()) << bad.size();
  }
}

TEST(KeyManagerTest, UnreadablePeerKeyGivesNothing) {
  EmptyStore empty;
  KeyManager manager("c", empty.store);
  // Covers empty input, plain text, proper PEM framing around contents that are not a key, and a
  // long run without any structure. In each case the result is empty and no session key is stored
  // for the peer.
  const std::vector<std::string> bad_keys = {
      "",
      "not a key",
      "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n",
      std::string(5000, '-'),
  };
  for (const std::string& key : bad_keys) {
    EXPECT_TRUE(manager.CreateSessionKey(AsBytes(key), "p").empty()) << key.substr(0, 40);
    EXPECT_FALSE(manager.GetSessionKey("p").has_value());
  }
}

TEST(KeyManagerTest, WithoutOwnKeyPairNothingIsUnwrapped) {
  EmptyStore empty;
  KeyManager acceptor("c", empty.store);
  KeyManager requester("c", empty.store);
  KeyManager never_asked("c", empty.store);
  auto requester_key = requester.GetPublicKey("a");
  ASSERT_TRUE(requester_key);
  const Bytes wrapped = acceptor.CreateSessionKey(*requester_key, "r");
  // This manager was not asked for its public key, so it has no private key, and SetSessionKey
  // does not make one just to unwrap.
  never_asked.SetSessionKey("a", wrapped);
  EXPECT_FALSE(never_asked.GetSessionKey("a").has_value());
  EXPECT_FALSE(never_asked.GetSessionKey("nobody").has_value());

  // Released: the shared public key lives on, but the private half is gone.
  requester.Release();
  // Release does not lead to a new key pair: the same shared text is returned, although nothing
  // wrapped for it can be opened any more.
  EXPECT_EQ(requester.GetPublicKey("a"), requester_key);
  EXPECT_FALSE(requester_key->empty());
  requester.SetSessionKey("a", wrapped);
  EXPECT_FALSE(requester.GetSessionKey("a").has_value());
}

// Both managers are shared by four threads that use different peer names, so the test covers
// access to common state and not a race over one entry.
TEST(KeyManagerTest, ManyPeersConcurrently) {
  EmptyStore empty;
  KeyManager requester("c", empty.store);
  KeyManager acceptor("c", empty.store);
  auto requester_key = requester.GetPublicKey("a");
  ASSERT_TRUE(requester_key);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string peer = "p" + std::to_string(t) + "_" + std::to_string(i);
        const Bytes wrapped = acceptor.CreateSessionKey(*requester_key, peer);
        requester.SetSessionKey(peer, wrapped);
        EXPECT_EQ(requester.GetSessionKey(peer), acceptor.GetSessionKey(peer));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> keys;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5; ++i) keys.insert(acceptor.GetSessionKey("p" + std::to_string(t) + "_" + std::to_string(i)).value());
  }
  // Four threads with five peers each give 20 names. A set of the same size proves that no two
  // peers were given equal keys.
  EXPECT_EQ(keys.size(), 20u);
}

}  // namespace
}  // namespace vesk
