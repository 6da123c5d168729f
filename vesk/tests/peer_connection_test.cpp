// vesk::Peer over real loopback connections: packets both ways through the receive
// queues, the reactions to what is sent and received, the send queue's bound, and
// teardown from every thread without leaving anything running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/message_router.h"
#include "peer/peer.h"
#include "peer/peer_listener.h"
#include "peer/peer_message.h"
#include "recording_endpoint.h"
#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class RecordingObserver : public PeerObserver {
 public:
  void OnPeerClosed(std::string_view peer_id) override {
    std::function<void()> hook;
    {
      std::lock_guard guard(lock_);
      closed_.emplace_back(peer_id);
      hook = on_closed_;
    }
    if (hook) hook();
  }
  std::vector<std::string> closed() const {
    std::lock_guard guard(lock_);
    return closed_;
  }
  void set_on_closed(std::function<void()> hook) {
    std::lock_guard guard(lock_);
    on_closed_ = std::move(hook);
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> closed_;
  std::function<void()> on_closed_;
};

// A manager's receive queue that keeps what arrives (without the peer pointers, so
// that holding them does not keep peers alive).
struct Received {
  uint16_t type;
  Bytes payload;
  const Peer* from;
};
class ReceiveSink {
 public:
  ReceiveSink()
      : queue_([this](OwnedPacket item) {
          std::lock_guard guard(lock_);
          items_.push_back({item.packet.header.type, std::move(item.packet.payload), item.peer.get()});
        }) {}
  PeerReceiveQueue* queue() { return &queue_; }
  std::vector<Received> items() const {
    std::lock_guard guard(lock_);
    return items_;
  }
  std::size_t count() const {
    std::lock_guard guard(lock_);
    return items_.size();
  }

 private:
  mutable std::mutex lock_;
  std::vector<Received> items_;
  PeerReceiveQueue queue_;
};

// A plain socket on the other end, for exact bytes and for a remote that never reads.
class RawEnd {
 public:
  explicit RawEnd(int fd) : fd_(fd) {}
  static std::unique_ptr<RawEnd> Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<RawEnd>(fd);
  }
  ~RawEnd() { CloseNow(); }
  bool Write(const Bytes& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  // Reads until the remote end closes or the time runs out; the bytes seen.
  std::size_t DrainUntilClosed(std::chrono::milliseconds timeout) {
    timeval tv{0, 50'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t total = 0;
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) {
        closed_seen_ = true;
        break;
      }
      if (n > 0) total += static_cast<std::size_t>(n);
    }
    return total;
  }
  bool closed_seen() const { return closed_seen_; }
  void CloseNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool closed_seen_ = false;
};

Bytes Wire(const Packet& packet) {
  const auto header = EncodeHeader(packet.header);
  Bytes wire;
  wire.reserve(header.size() + packet.payload.size());
  for (uint8_t byte : header) wire.push_back(byte);
  wire.insert(wire.end(), packet.payload.begin(), packet.payload.end());
  return wire;
}

Message Numbered(uint16_t type, uint32_t n, std::size_t filler = 0) {
  Message m(type);
  m.Append<uint32_t>(n);
  if (filler > 0) m.Append<Bytes>(Bytes(filler, 0x5A));
  return m;
}

uint32_t NumberOf(const Received& r) {
  auto m = Message::Deserialize(r.payload);
  if (!m || m->args.empty()) return UINT32_MAX;
  const auto* n = std::get_if<uint32_t>(&m->args.front());
  return n != nullptr ? *n : UINT32_MAX;
}

class PeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.connect_retry_interval = 10;
    config_.send_retry_interval = 10;
    // The router's lanes and the logger exist before threads are counted.
    router_ = MessageRouter::GetInstance();
    Logger::GetInstance();
    ASSERT_EQ(listener_.Listen(), 0u);
    baseline_threads_ = ThreadCount();
  }
  void TearDown() override {
    // Nothing a peer started may outlive it.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= baseline_threads_; }, 10s))
        << ThreadCount() << " threads, " << baseline_threads_ << " before";
  }

  std::shared_ptr<Peer> NewPeer(RecordingObserver& observer, ReceiveSink& sink, std::string_view channel = "chan-test",
                                PeerSendLimits limits = {}) {
    return Peer::Create(&observer, &config_, sink.queue(), channel, limits);
  }

  // A connected pair: `a` connected out to the listener, `b` made from the accepted socket.
  void ConnectPair(std::shared_ptr<Peer>& a, std::shared_ptr<Peer>& b) {
    SocketWexClient accepted;
    std::thread acceptor([&] { EXPECT_EQ(listener_.Accept(accepted), SocketError::Success); });
    const auto state = a->OnEvent(event::Connect{"127.0.0.1", listener_.port()});
    acceptor.join();
    ASSERT_TRUE(state && *state == PeerState(state::Connected{false}));
    ASSERT_TRUE(b->OnEvent(event::Accept{std::move(accepted), std::nullopt}));
    ASSERT_EQ(b->state_name(), "Connected");
  }

  // `peer` made from a connection whose other end is a raw socket.
  std::unique_ptr<RawEnd> AcceptRaw(const std::shared_ptr<Peer>& peer) {
    SocketWexClient accepted;
    std::unique_ptr<RawEnd> raw;
    std::thread acceptor([&] { EXPECT_EQ(listener_.Accept(accepted), SocketError::Success); });
    raw = RawEnd::Connect(listener_.port());
    acceptor.join();
    EXPECT_TRUE(raw);
    EXPECT_TRUE(peer->OnEvent(event::Accept{std::move(accepted), std::nullopt}));
    return raw;
  }

  PeerConfig config_;
  std::shared_ptr<MessageRouter> router_;
  PeerListener listener_;
  int baseline_threads_ = 0;
};

TEST_F(PeerConnectionTest, TwoPeersExchangePacketsBothWays) {
  test::RecordingEndpoint log_service("Log Server");
  RecordingObserver observer_a, observer_b;
  ReceiveSink sink_a, sink_b;
  auto a = NewPeer(observer_a, sink_a, "chan-test");
  auto b = NewPeer(observer_b, sink_b, "chan-test");
  a->set_peer_id("engine-b");
  ConnectPair(a, b);
  EXPECT_EQ(b->AddressText().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(b->LogName(), b->AddressText());  // no id before the handshake names it

  // Many small packets (several per read on the other side) and a few large ones
  // (split across reads), in order, each way.
  constexpr uint32_t kCount = 300;
  std::thread from_b([&] {
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_TRUE(b->Push(Numbered(4, i, i % 50 == 0 ? 70'000 : 0)));
  });
  for (uint32_t i = 0; i < kCount; ++i) EXPECT_TRUE(a->Push(Numbered(3, i, i % 50 == 0 ? 70'000 : 0)));
  from_b.join();
  ASSERT_TRUE(WaitUntil([&] { return sink_a.count() == kCount && sink_b.count() == kCount; }, 20s))
      << sink_a.count() << " " << sink_b.count();
  const auto at_a = sink_a.items();
  const auto at_b = sink_b.items();
  for (uint32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(at_b[i].type, 3);
    EXPECT_EQ(NumberOf(at_b[i]), i);
    EXPECT_EQ(at_b[i].from, b.get());
    EXPECT_EQ(at_a[i].type, 4);
    EXPECT_EQ(NumberOf(at_a[i]), i);
    EXPECT_EQ(at_a[i].from, a.get());
  }
  EXPECT_GT(a->UploadedBytes(), 6 * 70'000u);
  EXPECT_GT(b->DownloadedBytes(), 6 * 70'000u);
  EXPECT_EQ(a->send_failures() + a->receive_failures() + b->send_failures() + b->receive_failures(), 0u);

  // The outgoing connection was recorded for the log service.
  ASSERT_TRUE(log_service.WaitFor(1, 5s));
  const Message record = log_service.Received().front();
  EXPECT_EQ(record.id, 7);
  ASSERT_EQ(record.args.size(), 1u);
  const auto doc = nlohmann::json::from_msgpack(std::get<Bytes>(record.args[0]));
  EXPECT_EQ(doc, (nlohmann::json{{"channel", "chan-test"}, {"id", "engine-b"}}));

  a.reset();
  b.reset();
}

TEST_F(PeerConnectionTest, WhatASentPacketDoesToTheSender) {
  RecordingObserver observer_a, observer_b;
  ReceiveSink sink_a, sink_b;
  auto a = NewPeer(observer_a, sink_a);
  auto b = NewPeer(observer_b, sink_b);
  b->set_peer_id("engine-a");
  ConnectPair(a, b);

  // Sending HSRES completes the handshake on the acceptor's side.
  HandshakeResponse response;
  response.client_id = "engine-b";
  ASSERT_TRUE(b->Push(*BuildHandshakeResponse(response)));
  ASSERT_TRUE(WaitUntil([&] { return b->state_name() == "Established"; }, 5s));

  // Sending CLOSE reports the peer gone and shuts our direction down; the connection
  // ends fully once the other side closes too (its receive loop sees our end of stream
  // and shuts its own direction, which may come before we look).
  auto shut = [](const std::shared_ptr<Peer>& p) { return p->state_name() == "Shutdown" || p->state_name() == "Closed"; };
  ASSERT_TRUE(b->Push(BuildClose()));
  ASSERT_TRUE(WaitUntil([&] { return shut(b); }, 5s)) << b->state_name();
  EXPECT_EQ(observer_b.closed(), std::vector<std::string>{"engine-a"});
  ASSERT_TRUE(WaitUntil([&] { return sink_a.count() == 2; }, 5s));
  EXPECT_EQ(sink_a.items()[1].type, static_cast<uint16_t>(PeerMessageType::CLOSE));
  a->OnEvent(event::Close{});
  ASSERT_TRUE(WaitUntil([&] { return b->state_name() == "Closed"; }, 5s));
  // a never completed a handshake: its end reports nothing.
  EXPECT_TRUE(observer_a.closed().empty());

  // HSREF shuts the sending direction down too.
  auto c = NewPeer(observer_a, sink_a);
  auto d = NewPeer(observer_b, sink_b);
  ConnectPair(c, d);
  ASSERT_TRUE(d->Push(BuildRefusal(1)));
  ASSERT_TRUE(WaitUntil([&] { return shut(d); }, 5s)) << d->state_name();
  ASSERT_TRUE(WaitUntil([&] { return sink_a.count() == 3; }, 5s));
  EXPECT_EQ(sink_a.items()[2].type, static_cast<uint16_t>(PeerMessageType::HSREF));
  ASSERT_TRUE(WaitUntil([&] { return d->state_name() == "Closed" && c->state_name() == "Closed"; }, 5s));
  c.reset();
  d.reset();
  a.reset();
  b.reset();
}

TEST_F(PeerConnectionTest, ABrokenStreamIsInvalidAndClosesTheConnection) {
  struct Case {
    const char* name;
    bool established;
  };
  // Only an established connection is reported to the observer.
  const Case cases[] = {{"during the handshake", false}, {"established", true}};
  for (const Case& c : cases) {
    RecordingObserver observer;
    ReceiveSink sink;
    auto peer = NewPeer(observer, sink);
    peer->set_peer_id("engine-x");
    auto raw = AcceptRaw(peer);
    if (c.established) peer->OnEvent(event::HandshakeDone{});
    // One good packet, then one whose header has a single bit flipped.
    ASSERT_TRUE(raw->Write(Wire(BuildPacket(12, {}))));
    Bytes bad = Wire(BuildPacket(4, Bytes(10, 1)));
    bad[5] ^= 0x08;
    ASSERT_TRUE(raw->Write(bad));
    ASSERT_TRUE(WaitUntil([&] { return peer->state_name() == "Closed"; }, 5s)) << c.name;
    // The good packet reached the manager's queue, the bad one nothing.
    EXPECT_TRUE(WaitUntil([&] { return sink.count() == 1; }, 5s)) << c.name;
    EXPECT_EQ(peer->receive_failures(), 1u) << c.name;
    EXPECT_EQ(observer.closed().size(), c.established ? 1u : 0u) << c.name;
    // Our end was closed: the remote sees the connection end.
    raw->DrainUntilClosed(5s);
    EXPECT_TRUE(raw->closed_seen()) << c.name;
    peer.reset();
  }
}

TEST_F(PeerConnectionTest, TheSendQueueIsBoundedAndCloseEndsABlockedSend) {
  RecordingObserver observer;
  ReceiveSink sink;
  PeerSendLimits limits;
  limits.max_packets = 8;
  auto peer = NewPeer(observer, sink, "chan-test", limits);
  peer->set_peer_id("engine-slow");
  // The remote end never reads: the socket buffers fill and the worker blocks in a send.
  auto raw = AcceptRaw(peer);
  // Push until the queue stays full: twenty refusals in a row, 5 ms apart, mean the
  // worker is stuck in its send.
  std::size_t accepted = 0, refused_in_a_row = 0;
  for (int i = 0; i < 5000 && refused_in_a_row < 20; ++i) {
    if (peer->Push(Numbered(6, static_cast<uint32_t>(i), 256 * 1024))) {
      ++accepted;
      refused_in_a_row = 0;
    } else {
      ++refused_in_a_row;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(peer->queued_packets(), limits.max_packets);
  }
  ASSERT_EQ(refused_in_a_row, 20u);
  EXPECT_GT(accepted, limits.max_packets);  // the worker took some before it blocked
  EXPECT_EQ(peer->queued_packets(), limits.max_packets);

  // Close from this thread while the worker is inside a send: the send ends at once,
  // the queue is emptied and the peer is reported gone.
  const auto start = std::chrono::steady_clock::now();
  peer->OnEvent(event::Close{});
  ASSERT_TRUE(WaitUntil([&] { return peer->queued_packets() == 0 && !observer.closed().empty(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not the 5 s send time-out
  EXPECT_EQ(observer.closed(), std::vector<std::string>{"engine-slow"});
  EXPECT_EQ(peer->state_name(), "Closed");
  peer.reset();
}

TEST_F(PeerConnectionTest, QueuedPacketsGoOutBeforeTheTeardownEnds) {
  RecordingObserver observer_a, observer_b;
  ReceiveSink sink_a, sink_b;
  auto a = NewPeer(observer_a, sink_a);
  auto b = NewPeer(observer_b, sink_b);
  ConnectPair(a, b);
  for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(a->Push(Numbered(3, i, 1000)));
  a.reset();  // teardown right away
  ASSERT_TRUE(WaitUntil([&] { return sink_b.count() == 50; }, 10s)) << sink_b.count();
  // And then our end closed, which ends the other side's receive loop too.
  ASSERT_TRUE(WaitUntil([&] { return b->state_name() == "Closed"; }, 5s));
  b.reset();
}

TEST_F(PeerConnectionTest, TeardownDoesNotWaitForASilentRemote) {
  RecordingObserver observer;
  ReceiveSink sink;
  auto peer = NewPeer(observer, sink);
  auto raw = AcceptRaw(peer);
  // Refused before its handshake completed: our direction is shut, the remote is silent
  // and keeps its end open.
  peer->OnEvent(event::Unchoke{1004});
  peer->OnEvent(event::Shutdown{});
  EXPECT_EQ(peer->state_name(), "Unchoked");
  std::weak_ptr<Peer> weak = peer;
  const auto start = std::chrono::steady_clock::now();
  peer.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  raw->DrainUntilClosed(5s);
  EXPECT_TRUE(raw->closed_seen());
}

TEST_F(PeerConnectionTest, TheLastReferenceMayGoOnThePeersOwnThreads) {
  // The observer drops the manager's only reference inside its peer-closed call, once
  // from the receive loop and once from the send worker.
  struct Case {
    const char* name;
    bool from_send;
  };
  const Case cases[] = {{"receive loop", false}, {"send worker", true}};
  for (const Case& c : cases) {
    RecordingObserver observer_a, observer_b;
    ReceiveSink sink_a, sink_b;
    auto a = NewPeer(observer_a, sink_a);
    auto b = NewPeer(observer_b, sink_b);
    b->set_peer_id("engine-a");
    ConnectPair(a, b);
    b->OnEvent(event::HandshakeDone{});
    std::weak_ptr<Peer> weak = b;
    std::shared_ptr<Peer> held = std::move(b);
    std::mutex held_lock;
    observer_b.set_on_closed([&] {
      std::lock_guard guard(held_lock);
      held.reset();
    });
    if (c.from_send) {
      // CLOSE sent: peer-closed from the send worker. The push holds the lock, so the
      // hook lets go of the peer only once the push has returned: a caller keeps the
      // peer alive over its own call.
      std::lock_guard guard(held_lock);
      held->Push(BuildClose());
    } else {
      a->OnEvent(event::Close{});  // the remote closes: peer-closed from the receive loop
    }
    ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }, 10s)) << c.name;
    // The hook ran on the peer's threads: meet its locks before its locals go.
    { std::lock_guard guard(held_lock); }
    EXPECT_FALSE(observer_b.closed().empty());
    a.reset();
  }
}

TEST_F(PeerConnectionTest, ConnectAttemptsFollowTheSettings) {
  struct Case {
    uint32_t max_count;
    uint32_t expected_failures;
  };
  // 0 counts as one attempt.
  const Case cases[] = {{1, 1}, {0, 1}, {3, 3}};
  const uint16_t nobody = testsupport::FreeLoopbackPort();
  for (const Case& c : cases) {
    config_.connect_retry_max_count = c.max_count;
    RecordingObserver observer;
    ReceiveSink sink;
    auto peer = NewPeer(observer, sink);
    peer->set_peer_id("engine-gone");
    const auto state = peer->OnEvent(event::Connect{"127.0.0.1", nobody});
    ASSERT_TRUE(state);
    EXPECT_EQ(PeerStateName(*state), "Closed") << c.max_count;
    EXPECT_EQ(peer->connect_failures(), c.expected_failures) << c.max_count;
    EXPECT_EQ(peer->AddressText(), "127.0.0.1:" + std::to_string(nobody));
    // A closed peer takes no second connect.
    EXPECT_FALSE(peer->OnEvent(event::Connect{"127.0.0.1", listener_.port()}));
    EXPECT_TRUE(observer.closed().empty());
  }
}

TEST_F(PeerConnectionTest, TheReceiveLoopOutlastsItsTimeOuts) {
  RecordingObserver observer;
  ReceiveSink sink;
  auto peer = NewPeer(observer, sink);
  peer->set_receive_timeout_ms(20);
  auto raw = AcceptRaw(peer);
  std::this_thread::sleep_for(300ms);  // many receive time-outs pass
  ASSERT_TRUE(raw->Write(Wire(BuildPacket(12, {}))));
  ASSERT_TRUE(WaitUntil([&] { return sink.count() == 1; }, 5s));
  EXPECT_EQ(peer->state_name(), "Connected");
  EXPECT_EQ(peer->receive_failures(), 0u);
  peer.reset();
}

TEST_F(PeerConnectionTest, UnchokingAnEstablishedPeerClosesIt) {
  RecordingObserver observer_a, observer_b;
  ReceiveSink sink_a, sink_b;
  auto a = NewPeer(observer_a, sink_a);
  auto b = NewPeer(observer_b, sink_b);
  ConnectPair(a, b);
  a->OnEvent(event::HandshakeDone{});
  const auto state = a->OnEvent(event::Unchoke{1002});
  ASSERT_TRUE(state);
  EXPECT_TRUE(*state == PeerState(state::Unchoked{1002}));
  // The socket was closed, so the other side sees the end; a later unchoke keeps the
  // first code.
  ASSERT_TRUE(WaitUntil([&] { return b->state_name() == "Closed"; }, 5s));
  EXPECT_FALSE(a->OnEvent(event::Unchoke{1001}));
  EXPECT_TRUE(a->state() == PeerState(state::Unchoked{1002}));
  a.reset();
  b.reset();
}

}  // namespace
}  // namespace vesk
