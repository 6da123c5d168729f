// A connect storm against a real peer manager: thousands of connections from one source
// and from many (127.x.y.z), closed at once or after a handshake request, must leave the
// thread count bounded and the manager serving engines that join properly. A second run,
// in a child process whose threads are capped by the kernel, shows that a thread that
// cannot be had crashes nothing.
#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <vector>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/message_router.h"
#include "fake_channel.h"
#include "key_store/key_store.h"
#include "msg/message.h"
#include "peer/handshake_key.h"
#include "peer/peer_manager.h"
#include "peer/peer_message.h"
#include "server/config_server.h"
#include "raw_peer.h"
#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::HandshakeRequestOf;
using test::RawPeer;
using testsupport::WaitUntil;

constexpr uint16_t kVersion = test::kPeerVersion;
constexpr auto kWait = 20s;
constexpr const char* kChildSwitch = "VESK_STORM_CHILD";

// The i-th source of a storm from many addresses: 127.1.0.1, 127.1.0.2, ...
std::string ManySource(int i) {
  return "127.1." + std::to_string((i / 250) % 250) + "." + std::to_string(1 + i % 250);
}

class PeerStormTest : public ::testing::Test {
 protected:
  void StartChannel() {
    key_ = GenerateRsaKey();
    ASSERT_TRUE(key_);
    const std::string pem = PublicKeyPem(key_.get());
    pem_.assign(pem.begin(), pem.end());
    test::FakeChannel::Options options;
    options.channel_id = "live_ch1";
    options.identity = {"self01", kVersion};
    options.start_index = 9;
    channel_ = std::make_unique<test::FakeChannel>(options);
    auto& config = channel_->config();
    config.monitoring_interval = 600000;
    config.keep_alive_interval = 600000;
    config.keep_alive_timeout = 600000;
    config.peer.connect_retry_interval = 10;
    config.peer.connect_retry_max_count = 1;
    ASSERT_TRUE(channel_->Start());
    ASSERT_TRUE(WaitUntil([&] { return manager().listening_port() != 0; }, kWait));
  }
  void TearDown() override {
    if (channel_) channel_->Stop();
  }
  PeerManager& manager() { return channel_->manager(); }

  bool Established(const std::string& id) {
    auto peer = manager().FindPeer(id);
    return peer && peer->state_name() == "Established";
  }
  // A remote engine that dials us and completes the handshake as `id`.
  std::unique_ptr<RawPeer> Join(const std::string& id) {
    auto raw = RawPeer::Connect(manager().listening_port(), "127.0.0.9");
    if (!raw || !raw->Send(HandshakeRequestOf(id, pem_)) || !raw->ReceiveType(PeerMessageType::HSRES)) return nullptr;
    if (!WaitUntil([&] { return Established(id); }, kWait)) return nullptr;
    return raw;
  }

  // `count` connections, every other one from the storm's single source and the rest
  // from many; every third sends a handshake request before it closes. Answers the
  // most threads seen on the way.
  int Storm(int count) {
    int most = testsupport::ProcessThreadCount();
    for (int i = 0; i < count; ++i) {
      const std::string many = ManySource(i);
      auto raw = RawPeer::Connect(manager().listening_port(), i % 2 == 0 ? "127.0.0.1" : many.c_str());
      if (raw && i % 3 == 0) raw->Send(HandshakeRequestOf("storm" + std::to_string(i % 97), pem_));
      raw.reset();
      if (i % 50 == 0) most = std::max(most, testsupport::ProcessThreadCount());
    }
    return most;
  }

  RsaKey key_;
  Bytes pem_;
  std::unique_ptr<test::FakeChannel> channel_;
};

TEST_F(PeerStormTest, ConnectStormKeepsThreadsBoundedAndPeersServed) {
  StartChannel();
  auto steady = Join("steady1");
  ASSERT_TRUE(steady);
  const int before = testsupport::ProcessThreadCount();
  const int most = Storm(3000);
  // Every peer holds two threads; past its connected peers a manager keeps only a few.
  const int bound = before + 2 * static_cast<int>(kMaxUnnamedPeers + channel_->config().max_connection.load());
  EXPECT_LE(most, bound) << before << " threads before the storm";
  // Waiting without a thread, and a few more with a peer whose request is being answered.
  EXPECT_LE(manager().PendingHandshakes(), kMaxPendingHandshakes + kMaxUnnamedPeers);
  EXPECT_TRUE(Established("steady1"));
  EXPECT_TRUE(Join("after01"));
}

// A peer that floods keep-alives, handshake requests replayed over fresh connections and
// a connect storm write a bounded number of lines, not one or more per packet.
TEST_F(PeerStormTest, LinesAboutWhatPeersSendAreBounded) {
  testsupport::TempDir dir("storm_log");
  ASSERT_EQ(setenv("APPDATA", dir.path().c_str(), 1), 0);
  Logger::GetInstance().Initialize(1, "storm");
  StartChannel();
  auto chatty = Join("chatty1");
  ASSERT_TRUE(chatty);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(chatty->Send(BuildKeepAlive()));
  for (int i = 0; i < 400; ++i) {
    auto replay = RawPeer::Connect(manager().listening_port(), "127.0.0.7");
    ASSERT_TRUE(replay && replay->Send(HandshakeRequestOf("chatty1", pem_)));
    ASSERT_TRUE(replay->ReceiveType(PeerMessageType::HSREF)) << i;
  }
  Storm(600);
  // Answered after everything it sent before: the flood has been handled.
  ASSERT_TRUE(chatty->Send(HandshakeRequestOf("chatty1", pem_)));
  ASSERT_TRUE(chatty->ReceiveType(PeerMessageType::HSREF));
  channel_->Stop();
  const std::filesystem::path path = Logger::GetInstance().file_path();
  Logger::Release();  // flushes and closes the file
  std::ifstream in(path);
  std::map<std::string, int> lines;
  const std::vector<std::string> kinds = {"[ALIVE]", "[HSREQ]", "[HSREF]", "is accepted", "dropped"};
  for (std::string line; std::getline(in, line);) {
    for (const std::string& kind : kinds) lines[kind] += line.find(kind) != std::string::npos ? 1 : 0;
  }
  // Bounded per peer and over all peers per window; a slow run spans a few windows.
  for (const std::string& kind : kinds) EXPECT_LE(lines[kind], 150) << kind;
  EXPECT_GT(lines["[ALIVE]"], 0);
  unsetenv("APPDATA");
}

// Floods of what a remote end chooses: keep-alives from an established peer, its
// handshake replayed over fresh connections from one address, and a connect storm from
// one source. The lines that name the flood's peer or source stay a few windows of the
// caps per peer and per source, where one packet or connection wrote one to three.
TEST_F(PeerStormTest, LinesAboutAFloodAreBoundedPerPeerAndPerSource) {
  struct Flood {
    const char* name;
    std::function<void(RawPeer& chatty)> send;
    std::vector<std::string> names;  // a line that holds one of these is about the flood
  };
  const Flood kFloods[] = {
      {"20,000 keep-alives",
       [](RawPeer& chatty) {
         for (int i = 0; i < 20000; ++i) ASSERT_TRUE(chatty.Send(BuildKeepAlive()));
       },
       {"chatty1"}},
      {"1,000 replayed handshakes",
       [&](RawPeer&) {
         for (int i = 0; i < 1000; ++i) {
           auto replay = RawPeer::Connect(manager().listening_port(), "127.0.0.7");
           ASSERT_TRUE(replay && replay->Send(HandshakeRequestOf("chatty1", pem_)));
           ASSERT_TRUE(replay->ReceiveType(PeerMessageType::HSREF)) << i;
         }
       },
       {"chatty1", "127.0.0.7"}},
      {"3,000 connects from one source",
       [&](RawPeer&) {
         for (int i = 0; i < 3000; ++i) {
           auto raw = RawPeer::Connect(manager().listening_port(), "127.0.0.1");
           if (raw && i % 3 == 0) raw->Send(HandshakeRequestOf("storm" + std::to_string(i % 97), pem_));
         }
       },
       {"127.0.0.1:", "storm"}},
  };
  for (const Flood& flood : kFloods) {
    testsupport::TempDir dir("flood_log");
    ASSERT_EQ(setenv("APPDATA", dir.path().c_str(), 1), 0);
    Logger::GetInstance().Initialize(1, "flood");
    StartChannel();
    auto chatty = Join("chatty1");
    ASSERT_TRUE(chatty) << flood.name;
    flood.send(*chatty);
    // Answered after everything it sent before.
    ASSERT_TRUE(chatty->Send(HandshakeRequestOf("chatty1", pem_)));
    ASSERT_TRUE(chatty->ReceiveType(PeerMessageType::HSREF)) << flood.name;
    channel_->Stop();  // the lines of the teardown count too
    channel_.reset();
    const std::filesystem::path path = Logger::GetInstance().file_path();
    Logger::Release();
    unsetenv("APPDATA");
    std::ifstream in(path);
    int about = 0;
    for (std::string line; std::getline(in, line);) {
      // The status print names each peer once a pass, whatever it sent; the channel here
      // is an imitation that logs each handshake it is handed.
      if (line.find("[STAT]") != std::string::npos || line.find("fake_channel") != std::string::npos) continue;
      about += std::any_of(flood.names.begin(), flood.names.end(),
                           [&](const std::string& name) { return line.find(name) != std::string::npos; });
    }
    EXPECT_GT(about, 0) << flood.name;
    EXPECT_LE(about, 300) << flood.name;
  }
}

// Run by the test below in a child process: the kernel caps the process's threads at a
// few more than it has, then the storm and the monitoring pass (which dials) run.
TEST_F(PeerStormTest, DISABLED_StormWhileThreadsRunOut) {
  if (std::getenv(kChildSwitch) == nullptr) GTEST_SKIP() << "run by StormWhileThreadsRunOutCrashesNothing";
  // The cap counts every task of the user: a user of our own (as root), or a user
  // namespace of our own, holds only this process's.
  if (geteuid() != 0 && ::unshare(CLONE_NEWUSER) != 0) GTEST_SKIP() << "no user namespace";
  StartChannel();
  auto steady = Join("steady1");
  ASSERT_TRUE(steady);
  {
    // Candidates that nobody listens on: the monitoring pass tries to dial them.
    nlohmann::json list = {{"peers", nlohmann::json::array()}};
    for (int i = 0; i < 8; ++i) {
      list["peers"].push_back({{"id", "cand0" + std::to_string(i)},
                               {"public_ip", "127.0.0.1"},
                               {"port", testsupport::FreeLoopbackPort()}});
    }
    Message m(0);
    m.from = "Tracker";
    m.to = "live_ch1";
    const std::string text = list.dump();
    m.Append<Bytes>(Bytes(text.begin(), text.end()));
    MessageRouter::GetInstance()->Post(std::move(m));
  }
  ASSERT_TRUE(WaitUntil([&] { return !manager().Candidates().empty(); }, kWait));
  // In an engine the configuration holder exists from its start; here the status report
  // of the monitoring pass would make it first.
  ConfigServer::GetInstance();
  if (geteuid() == 0) {
    const uid_t user = 40000 + static_cast<uid_t>(getpid() % 20000);
    ASSERT_EQ(setresuid(user, user, user), 0);
  }
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &limit), 0);
  const rlimit capped{static_cast<rlim_t>(testsupport::ProcessThreadCount() + 3), limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &capped), 0);
  Storm(600);
  manager().RunMonitoring();
  Storm(300);
  manager().RunMonitoring();
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &limit), 0);
  EXPECT_TRUE(Established("steady1"));
  EXPECT_TRUE(Join("after01"));
  manager().RunMonitoring();
}

TEST(PeerStormProcessTest, StormWhileThreadsRunOutCrashesNothing) {
  testsupport::TempDir dir("storm");
  auto child = testsupport::ChildProcess::Start(
      {"/proc/self/exe", "--gtest_filter=PeerStormTest.DISABLED_StormWhileThreadsRunOut",
       "--gtest_also_run_disabled_tests"},
      {std::string(kChildSwitch) + "=1"}, dir.path() / "child.log");
  ASSERT_TRUE(child);
  const auto status = child->Wait(240s);
  std::string log;
  {
    std::ifstream in(dir.path() / "child.log");
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_TRUE(status) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(*status, 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(log.find("[  SKIPPED ]"), std::string::npos) << "the child could not cap its threads";
}

}  // namespace
}  // namespace vesk
