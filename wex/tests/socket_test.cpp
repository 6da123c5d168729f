// CWexSocket against real loopback sockets: result codes of connects, transfers,
// accepts and the port search, the two builds, cancel tests and misbehaving peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "testing/fake_proxy.h"
#include "testing/process.h"
#include "wex/proxy.h"
#include "wex/socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ScriptedPeer;

// Whole milliseconds, with fractions cut off, from the steady clock, so a change of the wall clock
// during a test can't upset its time bounds.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A raw listening socket on 127.0.0.1 (port 0: the system picks one).
struct RawListener {
  // Stays -1 when the constructor could not bind or listen. Callers test for that, and the
  // destructor then closes nothing.
  int fd = -1;
  uint16_t port = 0;
  explicit RawListener(int backlog = 16, uint16_t wanted = 0, bool any = false) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Lets a port be taken again while old connections on it linger. On Linux this still refuses a
    // port on which another socket listens, so a held port stays busy.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    a.sin_port = htons(wanted);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    // With `wanted` 0 the port is known only after bind, so it is read back from the system.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RawListener() {
    if (fd >= 0) close(fd);
  }
  // Waits with poll first, so a client that fails to come gives -1 after the time-out instead of
  // hanging the test. The caller owns the handle returned and must close it.
  int Accept(int timeout_ms = 5000) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return accept(fd, nullptr, nullptr);
  }
};

// Owns the handles a test's sockets hold (the socket object closes nothing itself).
struct Closer {
  // A reference, so the destructor sees the handles held at the end of the scope, including those
  // gained after the Closer was made. Declare the Closer after its socket so that it runs while
  // the socket still exists.
  CWexSocket& s;
  ~Closer() {
    if (s.m_socket >= 0) close(s.m_socket);
    s.CloseListenSlots();
  }
};

// The port ranges, the mapped-port query and the stop test are static in CWexSocket and so shared
// by all sockets in the process. The fixture puts them back after each test; without that, one
// test's range or callback would steer the next.
class SocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CWexProxy::GetInstance()->SetProxyInfo(0, nullptr, 0, nullptr, nullptr);
    CWexSocket::ClearPeerSvrPort();
    CWexSocket::SetMappedPortQuery(nullptr);
    CWexSocket::SetSendMsgStopTest(nullptr);
    CWexSocket::SetEngineLibraryPortRange(11000, 12024);
  }
};

// Consecutive ports that are all free on 0.0.0.0 right now, held by raw listeners.
std::optional<uint16_t> HoldConsecutivePorts(int count, std::vector<std::unique_ptr<RawListener>>& held) {
  // Each attempt shifts the base by 97, from a start that depends on the process id so that
  // parallel runs tend to differ. For pid 1000 the first base is 20000 + 7000 = 27000 and the next
  // 27097.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Frees the ports a failed attempt had already taken before the next one starts.
    held.clear();
    uint16_t base = static_cast<uint16_t>(20000 + (getpid() * 7 + attempt * 97) % 30000);
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      // A listener that failed is stored too, with fd -1, which ends the loop. On success the
      // caller's vector keeps the ports busy for as long as it holds the listeners.
      held.push_back(std::make_unique<RawListener>(4, static_cast<uint16_t>(base + i), true));
      ok = held.back()->fd >= 0;
    }
    if (ok) return base;
  }
  return std::nullopt;
}

TEST_F(SocketTest, RefusedConnectAnswersConnectionRefusedInEveryBuild) {
  const uint16_t closed_port = testsupport::FreeLoopbackPort();
  struct Case {
    const char* name;
    bool dual_stack;
    CWexSocketOptions options;
  } cases[] = {
      {"old engine, IPv4", false, CWexSocketOptions::OldEngine()},
      {"old engine, dual stack", true, CWexSocketOptions::OldEngine()},
      {"engine library", false, CWexSocketOptions::EngineLibrary()},
  };
  for (const Case& c : cases) {
    CWexSocket s(c.dual_stack, c.options);
    // The codes have two halves: 0xE102 stands for the connect step, and 0x274D is 10061, the
    // Winsock number for a refused connection, although the system here reports its own errno.
    EXPECT_EQ(s.ConnectHost("127.0.0.1", closed_port), 0xE102274Du) << c.name;
    // A failed connect must leave no handle behind, which is why these sockets have no Closer.
    EXPECT_EQ(s.m_socket, -1) << c.name;
  }
  CWexSocket blocking;
  // A connect time-out of 0 must lead to the same code as the timed connects above.
  blocking.m_connectTimeout = 0;
  EXPECT_EQ(blocking.ConnectHost("127.0.0.1", closed_port), 0xE102274Du);
  // The upper half decides: 0xE102 and 0xE10D belong to the socket codes, while 0xE001 and 0xE10E,
  // the latter just one above 0xE10D, do not.
  EXPECT_TRUE(CWexSocket::IsSocketCode(0xE102274D));
  EXPECT_TRUE(CWexSocket::IsSocketCode(0xE10D2AF9));
  EXPECT_FALSE(CWexSocket::IsSocketCode(0xE0015197));
  EXPECT_FALSE(CWexSocket::IsSocketCode(0xE10E0001));
}

TEST_F(SocketTest, EngineLibraryBuildUsesNoDelayAndShortConnect) {
  CWexSocket engine(false, CWexSocketOptions::EngineLibrary());
  EXPECT_EQ(engine.m_connectTimeout, 500);
  CWexSocket old;
  EXPECT_EQ(old.m_connectTimeout, 3500);
  EXPECT_EQ(old.m_sendTimeout, 5000);
  EXPECT_EQ(old.m_recvTimeout, 3000);
  EXPECT_EQ(old.m_selectTimeout, 500);

  // Listening and accepting with the engine build fills the peer's address and port.
  CWexSocket::SetEngineLibraryPortRange(1025, 65535);
  CWexSocket server(false, CWexSocketOptions::EngineLibrary());
  Closer close_server{server};
  uint16_t port = 0;
  ASSERT_EQ(server.ServerV4(&port), 0u);
  // Connecting before accepting works in a single thread because the kernel completes the
  // handshake for a listening socket and queues the connection until AcceptV4 takes it.
  ASSERT_EQ(engine.ConnectHostV4("127.0.0.1", port), 0u);
  Closer close_engine{engine};
  ASSERT_EQ(server.AcceptV4(), 0u);
  int on = 0;
  socklen_t len = sizeof on;
  getsockopt(engine.m_socket, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_NE(on, 0);
  // Cleared so that the engine socket's answer can't pass for the server's if the second query
  // fails.
  on = 0;
  getsockopt(server.m_socket, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_NE(on, 0);
  EXPECT_EQ(server.m_peerAddress, "127.0.0.1");
  std::string ip;
  uint16_t client_port = 0;
  // Asks the system for the accepted socket's peer, to compare it with the port that AcceptV4
  // stored.
  ASSERT_EQ(CWexSocket::GetPeerName(server.m_socket, ip, &client_port), 0u);
  EXPECT_EQ(server.m_peerPort, client_port);
}

TEST_F(SocketTest, ReceiveOfMoreThanThePeerSendsBeforeClosingAnswersClosed) {
  ScriptedPeer peer({ScriptedPeer::Send("12345678"), ScriptedPeer::Close()});
  CWexSocket s;
  ASSERT_EQ(s.ConnectHost("127.0.0.1", peer.port()), 0u);
  Closer c{s};
  char buffer[20];
  auto start = Clock::now();
  // Only 8 of the 20 bytes wanted arrive. The close turns the whole receive into kClosed, yet the
  // bytes that came before it are already in the buffer.
  EXPECT_EQ(s.RecvData(buffer, sizeof buffer), CWexSocket::kClosed);
  // Less than the default receive time-out of 3000 ms, so it was the close that ended the wait.
  EXPECT_LT(MsSince(start), 2500);
  EXPECT_EQ(std::memcmp(buffer, "12345678", 8), 0);
}

TEST_F(SocketTest, SilentPeerTimesOutAndBadArgumentsAreRefused) {
  ScriptedPeer peer({ScriptedPeer::Send("abc"), ScriptedPeer::Hold()});
  CWexSocket s;
  ASSERT_EQ(s.ConnectHost("127.0.0.1", peer.port()), 0u);
  Closer c{s};
  s.m_recvTimeout = 300;
  char buffer[8];
  auto start = Clock::now();
  // Three of eight bytes arrive and the rest never do, so a partly filled receive also ends in the
  // time-out: 0xE103 for receiving, 0x274C = 10060 for timed out.
  EXPECT_EQ(s.RecvData(buffer, sizeof buffer), 0xE103274Cu);
  // A little less than the 300 ms set, to allow for timer rounding; the upper bound leaves room
  // for a busy machine.
  EXPECT_GE(MsSince(start), 250);
  EXPECT_LT(MsSince(start), 3000);

  EXPECT_EQ(s.RecvData(nullptr, 8), CWexSocket::kInvalidArgument);
  EXPECT_EQ(s.RecvData(buffer, 0), CWexSocket::kInvalidArgument);
  EXPECT_EQ(s.SendData(nullptr, 8), CWexSocket::kInvalidArgument);
  EXPECT_EQ(s.SendData(buffer, -1), CWexSocket::kInvalidArgument);
  WexBuf one{1, buffer};
  // A length without data. It must be refused in the second place too, where the first buffer is
  // valid.
  WexBuf broken{4, nullptr};
  EXPECT_EQ(s.SendMsg(nullptr, &one), CWexSocket::kInvalidArgument);
  EXPECT_EQ(s.SendMsg(&one, &broken), CWexSocket::kInvalidArgument);
  EXPECT_EQ(s.DoGracefulTermination(nullptr, 16), CWexSocket::kInvalidArgument);

  // Every transfer leaves the socket blocking.
  EXPECT_EQ(fcntl(s.m_socket, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(SocketTest, GatheredSendReachesASlowReceiverWholeAndInOrder) {
  std::vector<char> header(20), body(1 << 20);
  // Header and body carry different patterns. In the body i * 7 alone would repeat every 256
  // bytes; adding i / 251 shifts it along the way, so a lost or swapped part shows up in the
  // comparison.
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<char>(0xA0 + i);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  // Plain: blocking calls with the kernel's time-out. With a cancel test: non-blocking
  // sends that the small buffers cut into many parts.
  wextest::LogCapture log(kWexLogDebug);
  for (bool cancellable : {false, true}) {
    RawListener listener;
    ASSERT_GE(listener.fd, 0);
    std::vector<char> received;
    // Until join() the reader thread alone touches `received`, so it needs no lock.
    std::thread reader([&] {
      int fd = listener.Accept();
      if (fd < 0) return;
      char chunk[3000];
      for (;;) {
        long n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.insert(received.end(), chunk, chunk + n);
        // Slow for the first 32 KiB, enough to let the sender's buffers fill, then at full speed
        // to keep the test short.
        if (received.size() < 32 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(fd);
    });
    CWexSocket s;
    s.m_sendBufferSize = 8192;
    ASSERT_EQ(s.ConnectHost("127.0.0.1", listener.port), 0u);
    WexBuf first{20, header.data()};
    WexBuf second{static_cast<uint32_t>(body.size()), body.data()};
    auto never = [](void*) -> int { return 0; };
    EXPECT_EQ(cancellable ? s.SendMsgWithCB(&first, &second, never, nullptr) : s.SendMsg(&first, &second), 0u);
    // Gives the reader its end of stream. Without this its recv would go on waiting and join()
    // would hang. Closing by hand is also why no Closer guards this socket.
    close(s.m_socket);
    reader.join();
    // 20 header bytes plus 1048576 of body. An ASSERT, because the comparisons below read that
    // many bytes from `received`.
    ASSERT_EQ(received.size(), 1048596u) << cancellable;
    EXPECT_TRUE(std::equal(header.begin(), header.end(), received.begin())) << cancellable;
    EXPECT_TRUE(std::equal(body.begin(), body.end(), received.begin() + 20)) << cancellable;
  }
  EXPECT_TRUE(log.Contains("sent data=")) << "no partial send happened";
}

TEST_F(SocketTest, AcceptWithoutClientTimesOutAfterFiveSeconds) {
  CWexSocket::SetPeerSvrPort(1025, 65535);
  CWexSocket dual(true);
  Closer close_dual{dual};
  uint16_t dual_port = 0;
  ASSERT_EQ(dual.ServerEx(&dual_port), 0u);
  CWexSocket plain;
  Closer close_plain{plain};
  uint16_t plain_port = 0;
  ASSERT_EQ(plain.ServerV4(&plain_port), 0u);

  uint32_t plain_code = 0;
  long long plain_ms = 0;
  // The second server waits in a thread of its own, so the two five-second time-outs overlap. Its
  // results are read only after the join.
  std::thread other([&] {
    auto start = Clock::now();
    plain_code = plain.AcceptV4();
    plain_ms = MsSince(start);
  });
  auto start = Clock::now();
  EXPECT_EQ(dual.AcceptEx(), 0xE101274Cu);
  long long dual_ms = MsSince(start);
  other.join();
  EXPECT_EQ(plain_code, 0xE101274Cu);
  for (long long ms : {dual_ms, plain_ms}) {
    // Slightly under five seconds for timer rounding, and far above it at the other end for a
    // loaded machine.
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 15000);
  }
  // An accept that timed out must not leave a handle in m_socket.
  EXPECT_EQ(dual.m_socket, -1);
}

TEST_F(SocketTest, DualStackServerAcceptsBothFamilies) {
  CWexSocket::SetPeerSvrPort(1025, 65535);
  CWexSocket server(true);
  Closer close_server{server};
  uint16_t port = 0;
  ASSERT_EQ(server.ServerEx(&port), 0u);
  std::vector<const char*> hosts{"127.0.0.1"};
  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  // Binding to ::1 shows whether the machine has IPv6 loopback; without it the test runs with IPv4
  // alone instead of failing.
  if (v6 >= 0 && bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0) hosts.push_back("::1");
  if (v6 >= 0) close(v6);
  for (const char* host : hosts) {
    CWexSocket client(true);
    ASSERT_EQ(client.ConnectHost(host, port), 0u) << host;
    ASSERT_EQ(server.AcceptEx(), 0u) << host;
    std::string ipv4, ipv6;
    uint16_t peer_port = 0;
    ASSERT_EQ(CWexSocket::GetPeerName(server.m_socket, ipv4, ipv6, &peer_port), 0u);
    // The address must come back in the string of its own family, an IPv4 client's in plain dotted
    // form although the server listens for both.
    EXPECT_EQ(std::string(host) == "::1" ? ipv6 : ipv4, host);
    EXPECT_NE(peer_port, 0);
    EXPECT_EQ(client.SendData("ping", 4), 0u);
    char got[4];
    EXPECT_EQ(server.RecvData(got, 4), 0u);
    EXPECT_EQ(std::memcmp(got, "ping", 4), 0);
    close(client.m_socket);
    close(server.m_socket);
    // The handle was closed just above. Resetting it keeps the Closer from closing the same number
    // again, which could by then belong to another socket.
    server.m_socket = -1;
  }
}

TEST_F(SocketTest, CancelTestEndsWaitsWithinASlice) {
  // A receive from a silent peer.
  ScriptedPeer silent({ScriptedPeer::Hold()});
  CWexSocket s;
  ASSERT_EQ(s.ConnectHost("127.0.0.1", silent.port()), 0u);
  Closer c{s};
  // Far beyond the test's bounds, so that an early return can be due only to the cancel test.
  s.m_recvTimeout = 20000;
  // Both members are atomic because the receiving thread counts the calls while another one sets
  // the flag.
  struct Flag {
    std::atomic<bool> cancel{false};
    std::atomic<int> calls{0};
  } flag;
  auto test = [](void* context) -> int {
    auto* f = static_cast<Flag*>(context);
    ++f->calls;
    return f->cancel ? 1 : 0;
  };
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken before the flag is set, so the delay measured is never too short. The main thread
    // reads it after the join, which makes the plain variable sound.
    cancelled_at = Clock::now();
    flag.cancel = true;
  });
  char buffer[16];
  uint32_t code = s.RecvDataWithCB(buffer, sizeof buffer, test, &flag);
  auto returned_at = Clock::now();
  canceller.join();
  // The lower half is 0: the wait was cancelled, and no system error is reported with it.
  EXPECT_EQ(code, 0xE1030000u);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - cancelled_at).count(), 500);
  // At least one call answered 0 before the flag was set and a later one saw it, so the test is
  // asked repeatedly during the wait.
  EXPECT_GE(flag.calls.load(), 2);

  // A gathered send to a peer that never reads: the old engine's stop test, once
  // installed, decides instead of the callback given.
  RawListener never_reads;
  CWexSocket sender;
  // The connect succeeds although nothing calls Accept, because the kernel queues the connection.
  // The bytes sent then pile up unread.
  ASSERT_EQ(sender.ConnectHost("127.0.0.1", never_reads.port), 0u);
  Closer c2{sender};
  sender.m_sendTimeout = 20000;
  // Static, so that the lambda can use it without a capture and still convert to a plain function
  // pointer.
  static std::atomic<int> stop_calls{0};
  // Lets two calls pass and cancels on the third with -1: a negative answer stops the send just as
  // a positive one does.
  CWexSocket::SetSendMsgStopTest([](void*) -> int { return ++stop_calls >= 3 ? -1 : 0; });
  // 64 MiB is more than the socket buffers at both ends are expected to take, so the send has to
  // wait.
  std::vector<char> big(64 << 20);
  WexBuf head{20, big.data()};
  WexBuf rest{static_cast<uint32_t>(big.size() - 20), big.data() + 20};
  auto never = [](void*) -> int { return 0; };
  auto start = Clock::now();
  // The callback passed here answers 0 each time, so the cancel code 0xE1040000 can come only from
  // the installed stop test.
  EXPECT_EQ(sender.SendMsgWithCB(&head, &rest, never, nullptr), 0xE1040000u);
  EXPECT_LT(MsSince(start), 5000);
  // Exactly three: once cancelled, the send must not ask again.
  EXPECT_EQ(stop_calls.load(), 3);
}

TEST_F(SocketTest, AGatheredSendThatFitsLeavesTheSocketsModeAndTimeOutsAsTheyWere) {
  // The peer link sends every packet this way: a send that fits costs one call, with no
  // switching of the socket around it. Both sends' bytes still arrive whole, in order.
  RawListener listener;
  CWexSocket sender;
  ASSERT_EQ(sender.ConnectHost("127.0.0.1", listener.port), 0u);
  Closer c{sender};
  const int reader = listener.Accept();
  ASSERT_GE(reader, 0);
  // Seven seconds differs from the default m_sendTimeout of 5000 ms, so a send that wrote its own
  // time-out into the socket would be noticed.
  const timeval set{7, 0};
  ASSERT_EQ(setsockopt(sender.m_socket, SOL_SOCKET, SO_SNDTIMEO, &set, sizeof set), 0);
  std::string header = "head", body = "the body of one message";
  for (const bool cancellable : {false, true}) {
    WexBuf first{static_cast<uint32_t>(header.size()), header.data()};
    WexBuf second{static_cast<uint32_t>(body.size()), body.data()};
    const int mode_before = fcntl(sender.m_socket, F_GETFL);
    auto never = [](void*) -> int { return 0; };
    EXPECT_EQ(cancellable ? sender.SendMsgWithCB(&first, &second, never, nullptr) : sender.SendMsg(&first, &second),
              0u);
    timeval now{};
    socklen_t length = sizeof now;
    ASSERT_EQ(getsockopt(sender.m_socket, SOL_SOCKET, SO_SNDTIMEO, &now, &length), 0);
    EXPECT_EQ(now.tv_sec, 7) << "cancellable " << cancellable;
    // Compares the whole flag word, not just O_NONBLOCK.
    EXPECT_EQ(fcntl(sender.m_socket, F_GETFL), mode_before) << "cancellable " << cancellable;
  }
  // Two rounds of 4 + 23 bytes, 54 in all. TCP keeps no message borders, so the loop below counts
  // bytes and not receives.
  std::string received(2 * (header.size() + body.size()), '\0');
  size_t got = 0;
  while (got < received.size()) {
    pollfd p{reader, POLLIN, 0};
    // Ends the test after ten quiet seconds where a bare recv would block for good.
    ASSERT_GT(poll(&p, 1, 10000), 0);
    const ssize_t n = recv(reader, received.data() + got, received.size() - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(received, header + body + header + body);
  close(reader);
}

TEST_F(SocketTest, CancellableTransfersKeepTheSocketBlocking) {
  // A peer that sends three bytes and then nothing: one receive completes, one waits.
  ScriptedPeer peer({ScriptedPeer::Send("abc"), ScriptedPeer::Hold()});
  CWexSocket s;
  ASSERT_EQ(s.ConnectHost("127.0.0.1", peer.port()), 0u);
  Closer c{s};
  s.m_recvTimeout = 300;
  // Whenever the transfer looks at its cancel test, the socket must still be blocking:
  // the transfer waits without switching it.
  struct Seen {
    int fd;
    int calls = 0;
    int non_blocking = 0;
  } seen{s.m_socket};
  auto test = [](void* context) -> int {
    auto* x = static_cast<Seen*>(context);
    ++x->calls;
    if ((fcntl(x->fd, F_GETFL) & O_NONBLOCK) != 0) ++x->non_blocking;
    return 0;
  };
  char buffer[3];
  // Asks for exactly the three bytes the peer sends, so this receive completes and leaves nothing
  // for the next one, which must run into the 300 ms time-out.
  EXPECT_EQ(s.RecvDataWithCB(buffer, sizeof buffer, test, &seen), 0u);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "abc");
  EXPECT_EQ(s.RecvDataWithCB(buffer, 1, test, &seen), 0xE103274Cu);
  // Guards the check below it: with no calls counted, non_blocking would be 0 without proving
  // anything.
  EXPECT_GE(seen.calls, 2);
  EXPECT_EQ(seen.non_blocking, 0);
  const char out[] = "xyz";
  EXPECT_EQ(s.SendDataWithCB(out, 3, test, &seen), 0u);
  EXPECT_EQ(fcntl(s.m_socket, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(SocketTest, ConnectToAFullBacklogTimesOutOrIsCancelled) {
  // A listener that never accepts and has a full queue drops further SYNs, so a connect
  // to it stays pending on loopback.
  RawListener stuck(0);
  ASSERT_GE(stuck.fd, 0);
  std::vector<int> fillers;
  bool pending = false;
  // Adds pending connects until one is not writable within 300 ms, the sign that the queue is
  // full; a completed connect would be writable at once.
  for (int i = 0; i < 8 && !pending; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(stuck.port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The fillers stay open until the end, since they are what keeps the queue full.
    fillers.push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    pending = poll(&p, 1, 300) == 0;
  }
  if (!pending) {
    for (int fd : fillers) close(fd);
    GTEST_SKIP() << "this kernel completes connects to a full accept queue";
  }
  CWexSocket timed;
  timed.m_connectTimeout = 400;
  auto start = Clock::now();
  EXPECT_EQ(timed.ConnectHost("127.0.0.1", stuck.port), 0xE102274Cu);
  EXPECT_GE(MsSince(start), 350);
  EXPECT_LT(MsSince(start), 3000);
  EXPECT_EQ(timed.m_socket, -1);

  CWexSocket cancelled;
  cancelled.m_connectTimeout = 20000;
  int calls = 0;
  // Cancels on the fourth call. With a 20-second time-out, the connect can end soon only if the
  // test is asked again and again while it waits.
  auto test = [](void* context) -> int { return ++*static_cast<int*>(context) >= 4 ? 1 : 0; };
  start = Clock::now();
  EXPECT_EQ(cancelled.ConnectHostWithCB("127.0.0.1", stuck.port, test, &calls), 0xE1020000u);
  EXPECT_LT(MsSince(start), 3000);
  EXPECT_EQ(calls, 4);

  // A started connect returns at once and leaves the wait to the caller.
  CWexSocket started;
  // Returns 0 although the connect can't complete, as the queue is full: success here means
  // started, and the caller owns the handle.
  EXPECT_EQ(started.CreateConnectedSock("127.0.0.1", stuck.port), 0u);
  EXPECT_GE(started.m_socket, 0);
  if (started.m_socket >= 0) close(started.m_socket);
  for (int fd : fillers) close(fd);
}

TEST_F(SocketTest, PortSearchTakesTheFirstFreePortOfItsRange) {
  std::vector<std::unique_ptr<RawListener>> held;
  auto base = HoldConsecutivePorts(3, held);
  ASSERT_TRUE(base.has_value());
  const int low = *base;

  struct Case {
    const char* name;
    CWexSocketOptions options;
    uint32_t full_range_code;
  } builds[] = {
      {"old engine", CWexSocketOptions::OldEngine(), 0xE1080000},
      // The engine library skips every failing port and adds the last bind error.
      {"engine library", CWexSocketOptions::EngineLibrary(), 0xE1080000 + 10048},
  };
  for (const Case& c : builds) {
    // Both ends count, so low to low + 2 covers exactly the three ports held.
    ASSERT_EQ(CWexSocket::SetPeerSvrPort(low, low + 2), 0u);
    CWexSocket s(false, c.options);
    Closer closer{s};
    uint16_t port = 0;
    EXPECT_EQ(s.FindAvailablePortV4(&port), c.full_range_code) << c.name;
    // ServerV4 must pass on the code of its search unchanged and leave its first listen slot
    // empty.
    EXPECT_EQ(s.ServerV4(&port), c.full_range_code) << c.name;
    EXPECT_EQ(s.m_listenSockets[0], -1);
    uint16_t dual_port = 0;
    // The dual-stack search answers the bare code in both builds, without the added bind error.
    EXPECT_EQ(s.FindAvailablePortEx(&dual_port), 0xE1080000u) << c.name;

    // The same range once its middle port is free again.
    held[1].reset();
    ASSERT_EQ(s.ServerV4(&port), 0u) << c.name;
    // The first port is still busy, so the search must step over it and stop at the middle one.
    EXPECT_EQ(port, low + 1) << c.name;
    // The server must let go of the middle port before it is held again for the next build, or the
    // new listener could not bind.
    s.CloseListenSlots();
    held[1] = std::make_unique<RawListener>(4, static_cast<uint16_t>(low + 1), true);
    ASSERT_GE(held[1]->fd, 0);
  }

  // Without a configured range the engine library searches its own, and both builds
  // use the span of the mapped ports when a gateway was found.
  CWexSocket::ClearPeerSvrPort();
  CWexSocket::SetEngineLibraryPortRange(static_cast<uint16_t>(low), static_cast<uint16_t>(low + 2));
  CWexSocket engine(false, CWexSocketOptions::EngineLibrary());
  uint16_t port = 0;
  EXPECT_EQ(engine.FindAvailablePortV4(&port), 0xE1080000u + 10048);
  static uint16_t mapped_low;
  // Assigned apart from the declaration because a static's initializer runs just once, while the
  // test may be repeated in one process with a new base.
  mapped_low = static_cast<uint16_t>(low);
  CWexSocket::SetMappedPortQuery([]() {
    // One port more than the three held, so low + 3 is the first that can be free. For the engine
    // library this span also has to win over its own range, set above to low to low + 2.
    return CWexMappedPortSpan{true, true, mapped_low, static_cast<uint16_t>(mapped_low + 3)};
  });
  for (CWexSocketOptions options : {CWexSocketOptions::OldEngine(), CWexSocketOptions::EngineLibrary()}) {
    CWexSocket s(false, options);
    port = 0;
    uint32_t code = s.FindAvailablePortV4(&port);
    if (code == 0) {
      EXPECT_EQ(port, low + 3);
    } else {
      // Another process took that port meanwhile: still inside the mapped span.
      EXPECT_EQ(code & 0xFFFF0000u, 0xE1080000u);
    }
  }
}

TEST_F(SocketTest, PeerServerRangeIsCheckedAndBusyPortsAreSkipped) {
  wextest::LogCapture log(kWexLogInfo);
  // 1024 is just too low: 1025, used in other tests, is the lowest start accepted there. The next
  // call fails because its range runs backwards.
  EXPECT_EQ(CWexSocket::SetPeerSvrPort(1024, 2000), CWexSocket::kInvalidArgument);
  EXPECT_EQ(CWexSocket::SetPeerSvrPort(3000, 2999), CWexSocket::kInvalidArgument);
  EXPECT_TRUE(log.Contains("error:invalid argument(1024,2000)"));

  // A busy port given to the server makes it search a free one.
  RawListener busy(4, 0, true);
  ASSERT_GE(busy.fd, 0);
  // The range starts at the busy port itself, and the cap keeps its end a valid port number.
  ASSERT_EQ(CWexSocket::SetPeerSvrPort(busy.port, std::min(65535, busy.port + 200)), 0u);
  EXPECT_TRUE(log.Contains("peer server port range=[" + std::to_string(busy.port)));
  CWexSocket s;
  Closer c{s};
  // Passed in as the port wanted and overwritten with the one found.
  uint16_t port = busy.port;
  ASSERT_EQ(s.ServerV4(&port), 0u);
  EXPECT_GT(port, busy.port);
  EXPECT_TRUE(log.Contains("port(" + std::to_string(busy.port) + ") is using"));

  // An invalid range clears the configured one: back to the old engine's fallback.
  EXPECT_EQ(CWexSocket::SetPeerSvrPort(1024, 2000), CWexSocket::kInvalidArgument);
  CWexSocket fallback;
  Closer c2{fallback};
  port = 0;
  ASSERT_EQ(fallback.ServerV4(&port), 0u);
  // The bounds of the old engine's fallback range, both included.
  EXPECT_GE(port, 12000);
  EXPECT_LE(port, 13024);
}

// Servers that search at once all start from the range's first port: those that bind it
// together but listen second search again rather than fail.
TEST_F(SocketTest, ServersSearchingAtOnceAllListenOnPortsOfTheirOwn) {
  constexpr int kServers = 8;
  // Whether servers collide depends on thread timing, so the race is run twenty times.
  for (int round = 0; round < 20; ++round) {
    std::vector<CWexSocket> servers(kServers);
    std::vector<uint16_t> ports(kServers, 0);
    // The vectors have their full size before the threads start, so each thread writes to its own
    // elements without a lock. The codes begin at 1, so a server that wrote none would count as
    // failed.
    std::vector<uint32_t> codes(kServers, 1);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kServers; ++i) {
      threads.emplace_back([&, i] {
        // A start gate: each thread spins until all eight are running, which makes the searches
        // overlap as much as possible.
        ++ready;
        while (ready < kServers) std::this_thread::yield();
        codes[i] = servers[i].ServerV4(&ports[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kServers; ++i) {
      ASSERT_EQ(codes[i], 0u) << "round " << round << " server " << i;
      for (int j = 0; j < i; ++j) EXPECT_NE(ports[i], ports[j]);
    }
    // The sockets close nothing themselves; without this each round's ports would stay taken in
    // the next.
    for (CWexSocket& server : servers) server.CloseListenSlots();
  }
}

TEST_F(SocketTest, ResetPeerGivesAnErrorNotASignal) {
  RawListener listener;
  CWexSocket s;
  ASSERT_EQ(s.ConnectHost("127.0.0.1", listener.port), 0u);
  Closer c{s};
  int fd = listener.Accept();
  ASSERT_GE(fd, 0);
  // Linger switched on with zero seconds makes close() drop the connection with a reset instead of
  // the normal end of stream.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);  // sends a reset
  std::vector<char> data(256 * 1024, 'x');
  uint32_t code = 0;
  // Repeats because a send may still succeed before the reset is noticed; it stops at the first
  // error. Writing to a broken connection raises SIGPIPE by default, which would end the process.
  for (int i = 0; i < 20 && code == 0; ++i) code = s.SendData(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(code, 0xE1042746u);  // connection reset, and the process is still here
  char buffer[4];
  // The reset was reported once; afterwards the connection reads as closed.
  uint32_t after = s.RecvData(buffer, 4);
  EXPECT_TRUE(after == CWexSocket::kClosed || (after & 0xFFFF0000u) == 0xE1030000u) << std::hex << after;
}

TEST_F(SocketTest, GracefulTerminationDrainsUntilThePeerCloses) {
  ScriptedPeer peer({ScriptedPeer::Send(std::string(10000, 'z')), ScriptedPeer::Close()});
  CWexSocket s;
  ASSERT_EQ(s.ConnectHost("127.0.0.1", peer.port()), 0u);
  Closer c{s};
  // Waits until the peer's close has arrived, and with it the 10000 bytes sent before. Called
  // earlier, the termination could find nothing readable and answer with a time-out, as in the
  // second half of this test.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        pollfd p{s.m_socket, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1;
      },
      std::chrono::seconds(5)));
  // Much smaller than the 10000 bytes waiting, so draining them takes at least ten reads.
  char scratch[1024];
  EXPECT_EQ(s.DoGracefulTermination(scratch, sizeof scratch), 0u);

  // A peer that is still open and silent: nothing readable at once.
  ScriptedPeer silent({ScriptedPeer::Hold()});
  CWexSocket t;
  ASSERT_EQ(t.ConnectHost("127.0.0.1", silent.port()), 0u);
  Closer c2{t};
  EXPECT_EQ(t.DoGracefulTermination(scratch, sizeof scratch), 0xE103274Cu);
}

TEST_F(SocketTest, LookupsAnswerNumericTexts) {
  std::string ipv4 = "unchanged";
  EXPECT_EQ(CWexSocket::GetAvailableHostIPV4("127.0.0.1", ipv4), 0u);
  EXPECT_EQ(ipv4, "127.0.0.1");
  EXPECT_EQ(CWexSocket::GetAvailableHostIPV4("localhost", ipv4), 0u);
  EXPECT_EQ(ipv4, "127.0.0.1");
  EXPECT_EQ(CWexSocket::GetAvailableHostIPV4(nullptr, ipv4), CWexSocket::kInvalidArgument);

  std::string v4 = "keep4", v6 = "keep6";
  EXPECT_EQ(CWexSocket::GetAvailableHostIPEx("", v4, v6), CWexSocket::kNothingConverted);
  // A failed lookup leaves the strings as they were, and a successful one writes the string of the
  // family found: v6 is still "keep6" after the IPv4 lookup.
  EXPECT_EQ(v4, "keep4");
  EXPECT_EQ(CWexSocket::GetAvailableHostIPEx("127.0.0.1", v4, v6), 0u);
  EXPECT_EQ(v4, "127.0.0.1");
  EXPECT_EQ(v6, "keep6");
  EXPECT_EQ(CWexSocket::GetAvailableHostIPEx("::1", v4, v6), 0u);
  EXPECT_EQ(v6, "::1");

  in_addr address{};
  inet_aton("10.1.2.3", &address);
  char text[64] = "before";
  EXPECT_STREQ(CWexSocket::Inet_Ntop(AF_INET, &address, text, sizeof text), "10.1.2.3");
  char tiny[4] = "abc";
  EXPECT_EQ(CWexSocket::Inet_Ntop(AF_INET, &address, tiny, sizeof tiny), nullptr);
  std::string peer;
  EXPECT_EQ(CWexSocket::GetPeerName(-1, peer, nullptr), CWexSocket::kInvalidArgument);
  int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  // The null port pointer is not refused: the call gets as far as the system's error, reported as
  // 10057 in the lower half.
  EXPECT_EQ(CWexSocket::GetPeerName(unconnected, peer, nullptr), 0xE10B0000u + 10057);  // not connected
  close(unconnected);
}

}  // namespace
