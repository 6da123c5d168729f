// The peer listener over real loopback sockets: port search, stop, stopped channels and
// the caps on pending connections per source and in all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "channel/listener.h"
#include "settings/deployment_settings.h"
#include "settings/engine_settings.h"
#include "testing/process.h"
#include "wex/socket.h"

namespace qvl {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr auto kEventWait = std::chrono::seconds(20);

// The channel side: records what the listener hands over and keeps it open.
class TestChannel : public ListenerChannel {
 public:
  uint16_t OwnListenPort() override { return port_.load(); }
  void SetOwnListenPort(uint16_t port) override { port_.store(port); }
  int64_t GetChID() override { return 7; }
  bool IsStopped() override { return stopped.load(); }
  bool ProcessChild(AcceptedPeer& peer) override {
    if (!has_container) return false;
    std::lock_guard guard(lock_);
    peers_.push_back(std::move(peer));
    changed_.notify_all();
    return true;
  }

  bool WaitForPeers(size_t n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, kEventWait, [&] { return peers_.size() >= n; });
  }
  std::vector<uint16_t> PeerPorts() {
    std::lock_guard guard(lock_);
    std::vector<uint16_t> ports;
    for (const AcceptedPeer& peer : peers_) ports.push_back(peer.port);
    return ports;
  }
  size_t PeerCount() {
    std::lock_guard guard(lock_);
    return peers_.size();
  }
  // The container answered the first peer's first message.
  void AnswerFirst() {
    std::lock_guard guard(lock_);
    peers_.front().pending.Release();
  }
  std::string FirstAddress() {
    std::lock_guard guard(lock_);
    return peers_.front().address;
  }
  ~TestChannel() override {
    for (AcceptedPeer& peer : peers_) ::close(peer.socket);
  }

  std::atomic<bool> stopped{false};
  bool has_container = true;

 private:
  std::atomic<uint16_t> port_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<AcceptedPeer> peers_;
};

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Address(const char* text, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

// A connection to `target`:`port` from `source`; -1 inside when refused.
Socket Connect(uint16_t port, const char* source = "127.0.0.1", const char* target = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = Address(source, 0);
  sockaddr_in remote = Address(target, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return Socket();
  }
  return Socket(fd);
}

uint16_t LocalPort(const Socket& s) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// True when the other side closed the connection (waits for the event, bounded).
bool ClosedByListener(const Socket& s) {
  pollfd entry{s.fd(), POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kEventWait).count())) != 1) return false;
  char byte = 0;
  return recv(s.fd(), &byte, 1, 0) <= 0;
}

// Holds a loopback port so that the listener finds it taken.
class PortHolder {
 public:
  PortHolder() {
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
      port_ = testsupport::FreeLoopbackPort();
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address = Address("0.0.0.0", port_);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The port search range of these tests: starts at a port we hold.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(holder_.held());
    low_ = holder_.port();
    high_ = static_cast<uint16_t>(std::min<int>(low_ + 40, 65535));
    ASSERT_EQ(CWexSocket::SetPeerSvrPort(low_, high_), 0u);
  }
  void TearDown() override { CWexSocket::ClearPeerSvrPort(); }

  PortHolder holder_;
  uint16_t low_ = 0;
  uint16_t high_ = 0;
  TestChannel channel_;
};

TEST_F(ListenerTest, ATakenPortMovesToTheNextFreeOneAndConnectionsReachTheChildren) {
  channel_.SetOwnListenPort(low_);  // configured, but taken
  CQVLListener listener(&channel_, false, kLoopback);
  ASSERT_EQ(listener.StartV4(), 0u);
  const uint16_t port = channel_.OwnListenPort();
  EXPECT_GT(port, low_);
  EXPECT_LE(port, high_);

  Socket client = Connect(port);
  ASSERT_GE(client.fd(), 0);
  ASSERT_TRUE(channel_.WaitForPeers(1));
  EXPECT_EQ(channel_.FirstAddress(), "127.0.0.1");
  EXPECT_EQ(channel_.PeerPorts(), std::vector<uint16_t>{LocalPort(client)});

  // A second listener (another channel) skips the first one's port as well.
  TestChannel other;
  CQVLListener second(&other, false, kLoopback);
  ASSERT_EQ(second.StartV4(), 0u);
  EXPECT_NE(other.OwnListenPort(), port);
  EXPECT_GT(other.OwnListenPort(), low_);
}

TEST_F(ListenerTest, StopWhileAcceptingClosesThePortAndARestartServesAgain) {
  CQVLListener listener(&channel_, false, kLoopback);
  ASSERT_EQ(listener.StartV4(), 0u);
  const uint16_t port = channel_.OwnListenPort();
  ASSERT_NE(port, 0);
  listener.Stop();  // the accept thread is inside its wait
  EXPECT_FALSE(listener.running());
  EXPECT_EQ(channel_.OwnListenPort(), 0);
  EXPECT_LT(Connect(port).fd(), 0);

  ASSERT_EQ(listener.StartV4(), 0u);
  ASSERT_NE(channel_.OwnListenPort(), 0);
  Socket client = Connect(channel_.OwnListenPort());
  ASSERT_GE(client.fd(), 0);
  EXPECT_TRUE(channel_.WaitForPeers(1));
}

TEST_F(ListenerTest, ConnectionsAreClosedAtOnceWhenTheChannelIsStoppedOrHasNoChildren) {
  struct Case {
    const char* name;
    bool stopped;
    bool has_container;
  };
  for (const Case& c : {Case{"stopped channel", true, true}, Case{"no children container", false, false}}) {
    TestChannel channel;
    channel.stopped = c.stopped;
    channel.has_container = c.has_container;
    CQVLListener listener(&channel, false, kLoopback);
    ASSERT_EQ(listener.StartV4(), 0u) << c.name;
    Socket client = Connect(channel.OwnListenPort());
    ASSERT_GE(client.fd(), 0) << c.name;
    EXPECT_TRUE(ClosedByListener(client)) << c.name;
    EXPECT_EQ(channel.PeerCount(), 0u) << c.name;
    EXPECT_EQ(listener.pending()->total(), 0) << c.name;
  }
}

TEST_F(ListenerTest, AFloodFromOneSourceIsCappedAndOtherSourcesStillGetIn) {
  CQVLListener listener(&channel_, false, kLoopback);
  ASSERT_EQ(listener.StartV4(), 0u);
  const uint16_t port = channel_.OwnListenPort();

  std::vector<Socket> flood;
  for (int i = 0; i < 3 * kListenerPendingPerSource; ++i) {
    flood.push_back(Connect(port));
    ASSERT_GE(flood.back().fd(), 0);
  }
  ASSERT_TRUE(channel_.WaitForPeers(kListenerPendingPerSource));
  const std::vector<uint16_t> handed = channel_.PeerPorts();
  const std::set<uint16_t> kept(handed.begin(), handed.end());
  for (const Socket& s : flood) {
    if (kept.count(LocalPort(s)) == 0) {
      EXPECT_TRUE(ClosedByListener(s));
    }
  }
  // Every flood connection has been accepted by now: the cap held.
  EXPECT_EQ(channel_.PeerCount(), static_cast<size_t>(kListenerPendingPerSource));
  EXPECT_EQ(listener.pending()->count("127.0.0.1"), kListenerPendingPerSource);

  // Another party is not locked out.
  Socket other = Connect(port, "127.0.0.2");
  ASSERT_GE(other.fd(), 0);
  ASSERT_TRUE(channel_.WaitForPeers(kListenerPendingPerSource + 1));

  // Once the container has answered one of the source's connections, it may connect again.
  channel_.AnswerFirst();
  Socket again = Connect(port);
  ASSERT_GE(again.fd(), 0);
  ASSERT_TRUE(channel_.WaitForPeers(kListenerPendingPerSource + 2));
  EXPECT_EQ(channel_.PeerPorts().back(), LocalPort(again));
}

// Idle connections from many addresses, one a place, take every pending place and hold
// them (the channel side never answers them here, so no time-out frees one): a newcomer
// still gets in, in the place of the oldest idle connection, which the listener shuts.
TEST_F(ListenerTest, WithEveryPlaceHeldByIdleConnectionsANewcomerTakesTheOldestOnesPlace) {
  CQVLListener listener(&channel_, false, kLoopback);
  ASSERT_EQ(listener.StartV4(), 0u);
  const uint16_t port = channel_.OwnListenPort();
  std::vector<Socket> idle;
  for (int i = 0; i < kListenerPendingTotal; ++i) {
    const std::string source = "127.1.0." + std::to_string(i + 1);
    idle.push_back(Connect(port, source.c_str()));
    ASSERT_GE(idle.back().fd(), 0) << source;
  }
  ASSERT_TRUE(channel_.WaitForPeers(kListenerPendingTotal));
  ASSERT_EQ(listener.pending()->total(), kListenerPendingTotal);
  Socket newcomer = Connect(port, "127.2.0.1");
  ASSERT_GE(newcomer.fd(), 0);
  ASSERT_TRUE(channel_.WaitForPeers(kListenerPendingTotal + 1)) << "the newcomer was turned away";
  EXPECT_EQ(channel_.PeerPorts().back(), LocalPort(newcomer));
  EXPECT_TRUE(ClosedByListener(idle.front())) << "the oldest idle connection gives its place up";
  EXPECT_EQ(listener.pending()->count("127.1.0.1"), 0);
  EXPECT_EQ(listener.pending()->total(), kListenerPendingTotal);
}

// The deployment's peer listening address for one test, the process's own restored after.
class WithDeployment {
 public:
  explicit WithDeployment(const char* text) : saved_(CQVLSettings::GetInstance().Deployment()) {
    CQVLSettings::GetInstance().SetDeployment(ParseDeploymentSettings(text, nullptr));
  }
  ~WithDeployment() { CQVLSettings::GetInstance().SetDeployment(saved_); }

 private:
  DeploymentSettings saved_;
};

TEST_F(ListenerTest, TheDeploymentsPeerListeningAddressIsTheOneTheListenerBinds) {
  struct Case {
    const char* name;
    const char* deployment;
    bool dual_stack;
    bool reached_on_other_address;  // 127.0.0.2 reaches the listener
  };
  const Case kCases[] = {
      {"every interface", R"({"peer_listen_address": "0.0.0.0"})", false, true},
      {"loopback", R"({"peer_listen_address": "127.0.0.1"})", false, false},
      {"loopback, dual stack", R"({"peer_listen_address": "127.0.0.1"})", true, false},
      {"the node's own address", R"({"local_address": "127.0.0.1"})", false, false},
      {"its own address, every interface for peers",
       R"({"local_address": "127.0.0.1", "peer_listen_address": "0.0.0.0"})", false, true},
  };
  for (const Case& c : kCases) {
    WithDeployment deployment(c.deployment);
    TestChannel channel;
    CQVLListener listener(&channel, c.dual_stack);
    ASSERT_EQ(c.dual_stack ? listener.StartEx() : listener.StartV4(), 0u) << c.name;
    const uint16_t port = channel.OwnListenPort();
    Socket client = Connect(port, "127.0.0.1", "127.0.0.1");
    EXPECT_GE(client.fd(), 0) << c.name;
    Socket other = Connect(port, "127.0.0.1", "127.0.0.2");
    EXPECT_EQ(other.fd() >= 0, c.reached_on_other_address) << c.name;
  }
}

TEST(PendingConnectionsTest, CapsPerSourceAndInAll) {
  auto table = std::make_shared<PendingConnections>();
  std::vector<PendingConnections::Id> first;
  for (int i = 0; i < kListenerPendingPerSource; ++i) {
    std::optional<PendingConnections::Id> id = table->TryAdd("10.0.0.1");
    ASSERT_TRUE(id.has_value());
    first.push_back(*id);
  }
  EXPECT_FALSE(table->TryAdd("10.0.0.1"));
  {
    PendingTicket ticket(table, first.back());  // one of the counted ones
  }
  EXPECT_EQ(table->count("10.0.0.1"), kListenerPendingPerSource - 1);
  std::optional<PendingConnections::Id> again = table->TryAdd("10.0.0.1");
  ASSERT_TRUE(again.has_value());
  table->Settle(*again);

  // Every place taken by connections whose requests are in: a newcomer is refused.
  std::vector<PendingConnections::Id> all;
  for (int source = 2; table->total() < kListenerPendingTotal; ++source) {
    const std::string address = "10.0.0." + std::to_string(source);
    while (table->total() < kListenerPendingTotal) {
      std::optional<PendingConnections::Id> id = table->TryAdd(address);
      if (!id) break;
      all.push_back(*id);
    }
  }
  for (PendingConnections::Id id : first) table->Settle(id);
  for (PendingConnections::Id id : all) table->Settle(id);
  EXPECT_EQ(table->total(), kListenerPendingTotal);
  EXPECT_FALSE(table->TryAdd("10.0.1.1")) << "every place holds a request";
  table->Remove(all.front());
  EXPECT_TRUE(table->TryAdd("10.0.1.1"));
  table->Remove(999999);  // not counted: no effect
  EXPECT_EQ(table->total(), kListenerPendingTotal);
}

// A full table gives the oldest connection that has not sent its request up for a new
// one, and shuts that connection down.
TEST(PendingConnectionsTest, AFullTableDropsTheOldestIdleConnection) {
  auto table = std::make_shared<PendingConnections>();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Socket ours(pair[0]);
  Socket theirs(pair[1]);
  std::optional<PendingConnections::Id> oldest = table->TryAdd("10.1.0.0", ours.fd());
  ASSERT_TRUE(oldest);
  for (int i = 1; i < kListenerPendingTotal; ++i) {
    std::optional<PendingConnections::Id> id = table->TryAdd("10.1.0." + std::to_string(i));
    ASSERT_TRUE(id);
    if (i == 1) table->Settle(*id);
  }
  ASSERT_TRUE(table->TryAdd("10.2.0.1"));
  EXPECT_EQ(table->count("10.1.0.0"), 0);
  EXPECT_EQ(table->count("10.1.0.1"), 1) << "a connection whose request is in keeps its place";
  EXPECT_EQ(table->total(), kListenerPendingTotal);
  EXPECT_TRUE(ClosedByListener(theirs));
  table->Remove(*oldest);  // its thread gives back a place it no longer has: no effect
  EXPECT_EQ(table->total(), kListenerPendingTotal);
}

}  // namespace
}  // namespace qvl
