// The peer socket, the listener and the port range, over real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/packet.h"
#include "peer/peer_listener.h"
#include "peer/peer_port.h"
#include "peer/socket_wex_client.h"
#include "server/settings.h"
#include "testing/process.h"
#include "wex/socket.h"
#include "wex/upnp_wrapper.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The step of 7 runs through all 256 byte values before repeating, so lost or shifted bytes show
// up in a comparison.
Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

Bytes Wire(const Packet& packet) {
  const auto header = EncodeHeader(packet.header);
  Bytes wire;
  wire.reserve(header.size() + packet.payload.size());
  for (uint8_t byte : header) wire.push_back(byte);
  wire.insert(wire.end(), packet.payload.begin(), packet.payload.end());
  return wire;
}

// A plain TCP socket on the other end, for writing exact bytes.
class RawEnd {
 public:
  explicit RawEnd(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Without this the system could hold back a small write to join it with later ones, and the
    // tests that send a packet in parts need each part to leave at once.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept, not asserted, because one test expects the connection to be refused.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawEnd() { CloseNow(); }
  bool connected() const { return connected_; }
  bool Write(std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; otherwise SIGPIPE would end the whole test
      // process.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads up to `size` bytes within the time, for checking what the client sent.
  Bytes Read(std::size_t size, std::chrono::milliseconds timeout) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    timeval tv{0, 50'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<uint8_t, 65536> chunk;
    while (out.size() < size && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::recv(fd_, chunk.data(), std::min(chunk.size(), size - out.size()), 0);
      if (n == 0) break;
      if (n > 0) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    return out;
  }
  void CloseNow() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second call harmless. The destructor calls this again
    // after a test has closed early, and by then the number could belong to another socket.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class PeerSocketTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running without a port to connect to.
  void SetUp() override { ASSERT_EQ(listener_.Listen(), 0u); }

  // A client connected to the listener and the accepted end.
  void ConnectPair(SocketWexClient& client, SocketWexClient& server) {
    // Accept blocks until a connection comes, so it runs on its own thread while this one
    // connects. The join must come before the return: the thread writes to `server`, and the
    // caller uses it straight afterwards.
    std::thread accept([&] { EXPECT_EQ(listener_.Accept(server), SocketError::Success); });
    EXPECT_EQ(client.Connect("127.0.0.1", listener_.port()), 0u);
    accept.join();
  }
  // A raw socket connected to the listener and the accepted end.
  std::unique_ptr<RawEnd> ConnectRaw(SocketWexClient& server) {
    std::unique_ptr<RawEnd> raw;
    std::thread accept([&] { EXPECT_EQ(listener_.Accept(server), SocketError::Success); });
    raw = std::make_unique<RawEnd>(listener_.port());
    accept.join();
    EXPECT_TRUE(raw->connected());
    return raw;
  }

  PeerListener listener_;
};

void ExpectSamePacket(const Packet& got, const Packet& sent) {
  EXPECT_EQ(got.header.type, sent.header.type);
  EXPECT_EQ(got.header.payload_length, sent.header.payload_length);
  EXPECT_EQ(got.header.payload_sum, sent.header.payload_sum);
  EXPECT_EQ(got.payload, sent.payload);
}

TEST_F(PeerSocketTest, PacketsGoBothWaysWhateverTheirSize) {
  SocketWexClient client, server;
  ConnectPair(client, server);
  EXPECT_EQ(server.address(), "127.0.0.1");
  // The server end's port is the one the system picked for the client, not known beforehand, so
  // the text is only checked against port(). The client's peer is the listener, whose port is
  // known.
  EXPECT_EQ(server.AddressText(), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(client.AddressText(), "127.0.0.1:" + std::to_string(listener_.port()));

  const std::vector<Packet> packets = {BuildPacket(3, Text("abc")), BuildPacket(12, {}),
                                       BuildPacket(6, Pattern(200'000)), BuildPacket(13, Pattern(1))};
  for (SocketWexClient* from : {&client, &server}) {
    SocketWexClient* to = from == &client ? &server : &client;
    // Sending needs its own thread: the 200,000-byte packet may not fit into the socket buffers,
    // and then SendPacket waits until the other end reads.
    std::thread sender([&] {
      for (const Packet& p : packets) EXPECT_EQ(from->SendPacket(p), SocketError::Success);
    });
    for (const Packet& p : packets) {
      Packet got;
      ASSERT_EQ(to->ReceivePacket(got), SocketError::Success);
      ExpectSamePacket(got, p);
    }
    sender.join();
  }
}

TEST_F(PeerSocketTest, ManyPacketsInOneWriteAndOnePacketOverManyReads) {
  SocketWexClient server;
  auto raw = ConnectRaw(server);
  // Short, because three of the receives below are meant to run into it.
  server.set_receive_timeout_ms(200);

  // Three packets in one write.
  const std::vector<Packet> batch = {BuildPacket(4, Text("one")), BuildPacket(12, {}), BuildPacket(8, Pattern(300))};
  Bytes joined;
  for (const Packet& p : batch) {
    Bytes w = Wire(p);
    joined.insert(joined.end(), w.begin(), w.end());
  }
  ASSERT_TRUE(raw->Write(joined));
  // One read from the socket may bring in all three packets, so the receiving end must keep what
  // follows the first packet for the next calls.
  for (const Packet& p : batch) {
    Packet got;
    ASSERT_EQ(server.ReceivePacket(got), SocketError::Success);
    ExpectSamePacket(got, p);
  }

  // One packet cut inside its header and inside its payload, with a receive time-out
  // between the parts: the bytes read so far are kept and the stream stays in step.
  const Packet split = BuildPacket(6, Pattern(5000));
  const Bytes wire = Wire(split);
  // The wire form has 12 + 5000 bytes, so the parts are 5, 7, 1988 and 3012 bytes long: part of
  // the header, the rest of it, part of the payload, the rest. The first three must end in a
  // time-out, the second one although the header is then complete. Only the last part, i = 3,
  // gives the packet.
  const std::size_t cuts[] = {0, 5, 12, 2000, wire.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(raw->Write(std::span<const uint8_t>(wire).subspan(cuts[i], cuts[i + 1] - cuts[i])));
    Packet got;
    if (i + 2 < std::size(cuts)) {
      EXPECT_EQ(server.ReceivePacket(got), SocketError::Timeout) << "after part " << i;
    } else {
      ASSERT_EQ(server.ReceivePacket(got), SocketError::Success);
      ExpectSamePacket(got, split);
    }
  }
  // And the connection goes on with the next packet.
  ASSERT_TRUE(raw->Write(Wire(BuildPacket(12, {}))));
  Packet next;
  EXPECT_EQ(server.ReceivePacket(next), SocketError::Success);
  EXPECT_EQ(next.header.type, 12);
}

TEST_F(PeerSocketTest, BadHeadersAndPayloadsAreInvalid) {
  struct Case {
    const char* name;
    std::size_t byte;  // flipped byte of the wire form, or npos
    uint8_t mask;
    bool bad_sum;
  };
  // All but the last case damage the header, which its own checksum must catch. The flipped length
  // bit makes 4 into 6, more than is sent, so the receiver must refuse the header and not wait for
  // two bytes that never come. In the last case the header is valid and only the payload sum can
  // tell.
  const Case cases[] = {
      {"type bit", 1, 0x01, false},        {"reserved bit", 2, 0x80, false}, {"length bit", 7, 0x02, false},
      {"checksum bit", 8, 0x10, false},    {"payload sum bit", 11, 0x04, false},
      {"payload sum wrong", std::string::npos, 0, true},
  };
  for (const Case& c : cases) {
    SocketWexClient server;
    auto raw = ConnectRaw(server);
    Packet packet = BuildPacket(3, Text("abcd"));
    if (c.bad_sum) {
      // A payload that no longer matches its sum, under a valid header.
      packet.payload[0] ^= 0x01;
    }
    Bytes wire = Wire(packet);
    if (c.byte != std::string::npos) wire[c.byte] ^= c.mask;
    ASSERT_TRUE(raw->Write(wire)) << c.name;
    Packet got;
    EXPECT_EQ(server.ReceivePacket(got), SocketError::Invalid) << c.name;
    // A stream that failed a check cannot be trusted any more.
    ASSERT_TRUE(raw->Write(Wire(BuildPacket(12, {}))));
    EXPECT_EQ(server.ReceivePacket(got), SocketError::Invalid) << c.name;
  }
}

TEST_F(PeerSocketTest, AnnouncedLengthAboveTheBoundIsRefusedBeforeItsPayload) {
  SocketWexClient server;
  auto raw = ConnectRaw(server);
  // Twice the limit checked at the end, so a receive that waited for the payload and timed out
  // could not pass for a refusal.
  server.set_receive_timeout_ms(20'000);
  // A header that checks out but announces more than we hold for one packet.
  PacketHeader h;
  h.type = 6;
  h.payload_length = kMaxPayloadLength + 1;
  // Any value serves here: no payload follows that it could be compared with.
  h.payload_sum = 0x1234;
  // The checksum is taken over the header's fields in little-endian order with the checksum field
  // itself at zero. EncodeHeader then writes the finished header in wire order, which has the high
  // byte first.
  const uint8_t le[12] = {uint8_t(h.type),
                          uint8_t(h.type >> 8),
                          uint8_t(h.reserved),
                          uint8_t(h.reserved >> 8),
                          uint8_t(h.payload_length),
                          uint8_t(h.payload_length >> 8),
                          uint8_t(h.payload_length >> 16),
                          uint8_t(h.payload_length >> 24),
                          0,
                          0,
                          uint8_t(h.payload_sum),
                          uint8_t(h.payload_sum >> 8)};
  // Checksum16 returns a 32-bit complement; the header field takes only its low 16 bits.
  h.header_checksum = static_cast<uint16_t>(Checksum16(le));
  Packet sized;
  sized.header = h;
  const auto wire = EncodeHeader(sized.header);
  PacketHeader parsed;
  // UINT32_MAX lifts the length bound, which proves that the checksum is right. The Invalid below
  // can then come only from the length.
  ASSERT_EQ(ParseHeader(wire, parsed, UINT32_MAX), SocketError::Success);  // the header itself checks out
  ASSERT_TRUE(raw->Write(wire));
  const auto start = std::chrono::steady_clock::now();
  Packet got;
  EXPECT_EQ(server.ReceivePacket(got), SocketError::Invalid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not waiting for the payload
}

TEST_F(PeerSocketTest, RemoteCloseAfterTheHeaderIsClosed) {
  SocketWexClient server;
  auto raw = ConnectRaw(server);
  const Bytes wire = Wire(BuildPacket(6, Pattern(100)));
  // The header promises 100 bytes and the connection ends before the first of them. That must be
  // reported as Closed, since the bytes that did arrive were correct.
  ASSERT_TRUE(raw->Write(std::span<const uint8_t>(wire).first(kPacketHeaderSize)));
  raw->CloseNow();
  Packet got;
  EXPECT_EQ(server.ReceivePacket(got), SocketError::Closed);
}

TEST_F(PeerSocketTest, TimeOutWaitingForAHeaderLeavesTheConnectionUsable) {
  SocketWexClient server;
  auto raw = ConnectRaw(server);
  server.set_receive_timeout_ms(100);
  Packet got;
  EXPECT_EQ(server.ReceivePacket(got), SocketError::Timeout);
  // The second time-out shows that the first one changed nothing; the packet that follows must
  // then be read from its first byte.
  EXPECT_EQ(server.ReceivePacket(got), SocketError::Timeout);
  ASSERT_TRUE(raw->Write(Wire(BuildPacket(3, Text("abc")))));
  ASSERT_EQ(server.ReceivePacket(got), SocketError::Success);
  EXPECT_EQ(got.payload, Text("abc"));
}

TEST_F(PeerSocketTest, CloseWakesAReceiveAndASendOnOtherThreads) {
  SocketWexClient client, server;
  ConnectPair(client, server);
  // One socket, its receiver and its sender on two threads, as a peer uses it. Nobody
  // sends to the client, and the server never reads, so the client's sends block once
  // the socket buffers are full.
  client.set_receive_timeout_ms(60'000);
  client.set_send_timeout_ms(60'000);
  // -1 stands for "not returned yet", a value the test relies on no SocketError having. Both
  // results are atomic because this thread reads them while the others may write.
  std::atomic<int> receive_result{-1};
  std::thread receiver([&] {
    Packet got;
    receive_result = static_cast<int>(client.ReceivePacket(got));
  });
  std::atomic<int> send_result{-1};
  std::thread sender([&] {
    const Packet big = BuildPacket(6, Pattern(512 * 1024));
    // How much the buffers hold depends on the system, so it sends until a call fails instead of
    // counting packets.
    for (;;) {
      SocketError r = client.SendPacket(big);
      if (r != SocketError::Success) {
        send_result = static_cast<int>(r);
        return;
      }
    }
  });
  std::this_thread::sleep_for(300ms);  // let both block
  // Still -1 means that neither call has returned, so Close really meets two waiting threads.
  EXPECT_EQ(receive_result.load(), -1);
  EXPECT_EQ(send_result.load(), -1);
  // Our own close ends both at once.
  client.Close();
  // The 10 s are well below the 60 s time-outs set above, so a call that returns within them was
  // woken by Close and did not just run out of time.
  ASSERT_TRUE(WaitUntil([&] { return receive_result.load() != -1 && send_result.load() != -1; }, 10s));
  receiver.join();
  sender.join();
  EXPECT_EQ(receive_result.load(), static_cast<int>(SocketError::Closed));
  EXPECT_EQ(send_result.load(), static_cast<int>(SocketError::Closed));
  Packet none;
  // After the close, new calls must answer Closed as well.
  EXPECT_EQ(client.ReceivePacket(none), SocketError::Closed);
  EXPECT_EQ(client.SendPacket(BuildPacket(12, {})), SocketError::Closed);
  // The server sees the connection end once it reads what was buffered.
  server.set_receive_timeout_ms(10'000);
  SocketError end = SocketError::Success;
  while (end == SocketError::Success) end = server.ReceivePacket(none);
  EXPECT_EQ(end, SocketError::Closed);
}

TEST_F(PeerSocketTest, AnUnconnectedClientAnswersClosed) {
  SocketWexClient empty;
  EXPECT_FALSE(empty.has_handle());
  EXPECT_EQ(empty.AddressText(), ":0");
  Packet got;
  EXPECT_EQ(empty.ReceivePacket(got), SocketError::Closed);
  EXPECT_EQ(empty.SendPacket(BuildPacket(12, {})), SocketError::Closed);
}

TEST(PeerSocketResultTest, SocketCodesMapAsEachDirectionReadsThem) {
  struct Case {
    uint32_t code;
    SocketError send;
    SocketError receive;
  };
  // Each direction knows its own codes: 0xE104274C is a time-out to the send mapping and a plain
  // failure to the receive mapping, and 0xE103274C is the reverse. 0xE1060000 means Closed to
  // both. Codes that a mapping does not know must become Failed, never Success.
  const Case cases[] = {
      {0, SocketError::Success, SocketError::Success},
      {0xE104274C, SocketError::Timeout, SocketError::Failed},
      {0xE1042746, SocketError::Closed, SocketError::Failed},
      {0xE104274A, SocketError::Closed, SocketError::Failed},
      {0xE1042745, SocketError::Closed, SocketError::Failed},
      {0xE1042736, SocketError::Closed, SocketError::Failed},
      {0xE1060000, SocketError::Closed, SocketError::Closed},
      {0xE103274C, SocketError::Failed, SocketError::Timeout},
      {0xE1032736, SocketError::Failed, SocketError::Closed},
      {0xE1032746, SocketError::Failed, SocketError::Closed},
      // Receiving does not count an aborted or shut-down connection as closed.
      {0xE1032745, SocketError::Failed, SocketError::Failed},
      {0xE103274A, SocketError::Failed, SocketError::Failed},
      {0xE1030000, SocketError::Failed, SocketError::Invalid},
      {0xE1040000, SocketError::Failed, SocketError::Failed},
      {0xE0000001, SocketError::Failed, SocketError::Failed},
  };
  for (const Case& c : cases) {
    // The codes are printed in hex, so a failure message can be matched with its row.
    EXPECT_EQ(SocketWexClient::MapSendResult(c.code), c.send) << std::hex << c.code;
    EXPECT_EQ(SocketWexClient::MapReceiveResult(c.code), c.receive) << std::hex << c.code;
  }
}

// ---------------------------------------------------------------------------------------
// Listener

TEST(PeerListenerTest, AcceptTimesOutAndKeepsListening) {
  PeerListener listener;
  // The port is 0 until Listen has bound one.
  ASSERT_EQ(listener.port(), 0);
  ASSERT_EQ(listener.Listen(), 0u);
  ASSERT_NE(listener.port(), 0);
  SocketWexClient accepted;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(listener.Accept(accepted), SocketError::Timeout);
  // The wait is 5 s; the lower limit of 4 s leaves room for clock and scheduling differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  // The system completes a connection on a listening socket before anyone accepts it, so this
  // succeeds on the same thread and Accept then finds it waiting.
  RawEnd raw(listener.port());
  ASSERT_TRUE(raw.connected());
  ASSERT_EQ(listener.Accept(accepted), SocketError::Success);
  EXPECT_TRUE(accepted.has_handle());
  EXPECT_EQ(accepted.address(), "127.0.0.1");
  EXPECT_NE(accepted.port(), 0);
}

// A loopback deployment accepts nothing on the machine's other addresses.
TEST(PeerListenerTest, ListensOnTheDeploymentsAddressOnly) {
  DeploymentSettings loopback;
  loopback.peer_listen_address = 0x7F000001;  // 127.0.0.1
  // The settings are global and are put back before Listen runs. The listener must therefore take
  // its address when it is constructed, and the tests that follow see the defaults again.
  SetDeploymentSettings(loopback);
  PeerListener listener;
  SetDeploymentSettings({});
  ASSERT_EQ(listener.Listen(), 0u);
  auto connects_from = [&](const char* address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port());
    inet_pton(AF_INET, address, &to.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return connected;
  };
  EXPECT_TRUE(connects_from("127.0.0.1"));
  EXPECT_FALSE(connects_from("127.0.0.2"));
}

TEST(PeerListenerTest, CloseEndsAPendingAcceptAndStopsForGood) {
  PeerListener listener;
  ASSERT_EQ(listener.Listen(), 0u);
  const uint16_t port = listener.port();
  std::atomic<int> result{-1};
  std::thread acceptor([&] {
    SocketWexClient accepted;
    result = static_cast<int>(listener.Accept(accepted));
  });
  std::this_thread::sleep_for(200ms);  // let the wait begin
  const auto start = std::chrono::steady_clock::now();
  listener.Close();
  acceptor.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not the 5 s wait
  // Failed, not Timeout: after a time-out the listener can still accept, after Close it cannot,
  // and the caller needs to tell the two apart.
  EXPECT_EQ(result.load(), static_cast<int>(SocketError::Failed));
  EXPECT_TRUE(listener.stopped());
  // A late accept task can neither bind nor accept.
  EXPECT_NE(listener.Listen(), 0u);
  SocketWexClient accepted;
  EXPECT_EQ(listener.Accept(accepted), SocketError::Failed);
  // The port number outlives the close, but nothing listens there any more, as the raw connection
  // shows.
  EXPECT_EQ(listener.port(), port);
  RawEnd raw(port);
  EXPECT_FALSE(raw.connected());
}

// Holds a port on every address, as another program listening there would.
class PortHolder {
 public:
  // Binding to INADDR_ANY without address reuse clashes with a later bind to this port on any
  // local address. If the port is already in use, held() is false and the caller tries another.
  explicit PortHolder(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST(PeerListenerTest, ATakenPortMakesTheSearchGoOnInTheRange) {
  // A range of our own inside the ephemeral ports, whose first port we hold.
  std::optional<PortHolder> holder;
  uint16_t low = 0;
  // A port reported as free can be taken by another program before it is bound here, so a failed
  // attempt drops the holder and starts over with a new port.
  for (int attempt = 0; attempt < 20 && !holder; ++attempt) {
    low = testsupport::FreeLoopbackPort();
    holder.emplace(low);
    if (!holder->held()) holder.reset();
  }
  ASSERT_TRUE(holder);
  // The sum is taken as an int and capped: for low = 65520 it gives 65560 and then 65535, where 16
  // bits would wrap round to 24.
  const uint16_t high = static_cast<uint16_t>(std::min<int>(low + 40, 65535));
  // The range belongs to the class, not to one listener, so both listeners below search the same
  // ports.
  CWexSocket::SetEngineLibraryPortRange(low, high);
  PeerListener listener;
  ASSERT_EQ(listener.Listen(), 0u);
  EXPECT_GT(listener.port(), low);
  EXPECT_LE(listener.port(), high);
  // A second listener skips the first one's port as well.
  PeerListener second;
  ASSERT_EQ(second.Listen(), 0u);
  EXPECT_NE(second.port(), listener.port());
  EXPECT_GT(second.port(), low);
  EXPECT_LE(second.port(), high);
}

TEST(PeerListenerTest, ARangeWithoutAFreePortFailsToListen) {
  std::optional<PortHolder> holder;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && !holder; ++attempt) {
    port = testsupport::FreeLoopbackPort();
    holder.emplace(port);
    if (!holder->held()) holder.reset();
  }
  ASSERT_TRUE(holder);
  // First and last port are the same, so the range consists of the held port alone.
  CWexSocket::SetEngineLibraryPortRange(port, port);
  PeerListener listener;
  const uint32_t code = listener.Listen();
  // The upper 16 bits name the kind of failure; the lower ones are left out of the comparison.
  EXPECT_EQ(code & 0xFFFF0000u, CWexSocket::kAllPortsBound);
  EXPECT_EQ(listener.port(), 0);
}

// ---------------------------------------------------------------------------------------
// Port range

TEST(PeerPortTest, BaseFollowsTheClientIdBytes) {
  struct Case {
    std::string id;
    uint16_t offset;
  };
  // The offset is 50 times the sum of the bytes modulo 20. Bytes count as signed and the sum wraps
  // as an unsigned 32-bit value, so 0xFF is -1 and gives 15 * 50 = 750. For 64 times 'a' the sum
  // is 6208, which leaves 8 and gives 400.
  const Case cases[] = {
      {"", 0},
      {std::string(1, '\x14'), 0},               // 20: a multiple of 20
      {std::string(1, '\x13'), 950},             // 19
      {"\x01\x02", 150},                         // 3
      {std::string(1, '\xFF'), 750},             // -1 as 4294967295, which is 15 modulo 20
      {std::string("\x80\x80"), 50 * ((4294967296ull - 256) % 20)},
      {std::string(64, 'a'), 50 * ((64 * 97) % 20)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeerPortOffset(c.id), c.offset) << c.id;
    EXPECT_EQ(PeerBasePort(c.id), kPeerPortFirst + c.offset) << c.id;
    EXPECT_GE(PeerBasePort(c.id), kPeerPortFirst);
    // The largest remainder is 19, and 19 * 50 = 950 above the first port is 11950.
    EXPECT_LE(PeerBasePort(c.id), 11950);
  }
}

TEST(PeerPortTest, SetUpRunsOnceAndListenersLandInTheRange) {
  const std::string first(1, '\x13');  // base 11950
  const std::string second(1, '\x01');  // base 11050
  std::atomic<uint16_t> a{0}, b{0};
  // Two threads ask at once with ids that lead to different bases. Whichever comes first fixes the
  // base for the whole process, so both must get the same answer, and either base is right. A
  // later call with another id changes nothing.
  std::thread one([&] { a = PeerPortBase(first); });
  std::thread two([&] { b = PeerPortBase(second); });
  one.join();
  two.join();
  ASSERT_EQ(a.load(), b.load());
  const uint16_t base = a.load();
  EXPECT_TRUE(base == 11950 || base == 11050) << base;
  EXPECT_EQ(PeerPortBase("anything else"), base);

  // UPnP is off in tests: the wrapper exists with our base for its port table, and
  // found no gateway, so the range alone decides.
  CUPnPWrapper* upnp = CUPnPWrapper::ExistingInstance();
  ASSERT_NE(upnp, nullptr);
  EXPECT_EQ(upnp->port_map().base_port(), base);
  EXPECT_FALSE(upnp->igd_found());

  PeerListener listener;
  // The listener is given no range: it has to use the one that PeerPortBase set up, from the base
  // to kPeerPortLast.
  const uint32_t code = listener.Listen();
  if (code == 0) {
    EXPECT_GE(listener.port(), base);
    EXPECT_LE(listener.port(), kPeerPortLast);
  } else {
    // Every port of the range is taken on this machine: that is the range's own answer.
    EXPECT_EQ(code & 0xFFFF0000u, CWexSocket::kAllPortsBound);
  }
}

TEST(PeerPortTest, TheLocalPortTableKeepsAnotherProcesssGroup) {
  const std::string client_id = "h16-port-table";
  const uint16_t base = PeerPortBase(client_id);
  // This needs a process in which no other id has asked for the base before, since the first call
  // decides it.
  ASSERT_EQ(base, PeerBasePort(client_id));

  // Another engine process of this session takes its group first.
  testsupport::TempDir dir("peerport");
  const auto out = dir.path() / "helper.out";
  // The helper gets the same client id and so the same base, which makes both processes want the
  // same group of ports.
  auto helper = testsupport::ChildProcess::Start(
      {(testsupport::ExecutableDir() / "vesk_peer_port_helper").string(), client_id}, {}, out);
  ASSERT_TRUE(helper);
  std::string line;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The file is opened anew on each try, as the helper may not have written its line yet.
        std::ifstream in(out);
        std::string text;
        while (std::getline(in, text)) {
          if (text.rfind("port=", 0) == 0) {
            line = text;
            return true;
          }
        }
        return false;
      },
      20s));
  const int helper_port = std::stoi(line.substr(5));
  EXPECT_EQ(helper_port, base);

  // This process is given the next group, and the same one when it asks again.
  CLocalPortMap& table = CUPnPWrapper::ExistingInstance()->port_map();
  // The helper holds the group at the base, so this process gets the one four ports higher. Asking
  // again with the same arguments must return the same port and not use up another group.
  const uint16_t own = table.Allocate({}, "127.0.0.1");
  EXPECT_EQ(own, base + 4);
  EXPECT_EQ(table.Allocate({}, "127.0.0.1"), own);
  table.Release();
  // The helper is stopped only now, so that both requests above are made while its group is taken.
  helper->Kill(SIGKILL);
  helper->Wait(5s);
}

}  // namespace
}  // namespace vesk
