/*
 * Makes a real loopback TCP connection whose two ends both live in the test process, then checks
 * that LoopbackPeerBelongsTo accepts this process's pid for it and rejects a changed pid, port or
 * address.
 */
#include "routes/peer_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/process.h"

namespace {

struct Socket {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // the child below must not hold them
  ~Socket() { close(fd); }
};

// Reads the local port back from the kernel, which picks it here: bind is given port 0, and the
// client is never bound before connect.
uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

TEST(PeerProcessTest, FindsTheProcessThatOpenedTheConnection) {
  Socket listener, client;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.fd, 1), 0);
  const uint16_t server_port = PortOf(listener.fd);
  address.sin_port = htons(server_port);
  // Succeeds without an accept, since the kernel completes the handshake into the listen backlog.
  ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const uint16_t peer_port = PortOf(client.fd);

  EXPECT_TRUE(LoopbackPeerBelongsTo(getpid(), "127.0.0.1", peer_port, server_port));
  auto other = testsupport::ChildProcess::Start({"sleep", "30"});
  ASSERT_TRUE(other);
  EXPECT_FALSE(LoopbackPeerBelongsTo(other->pid(), "127.0.0.1", peer_port, server_port));
  // The cast wraps 65535 to 0, still a different port.
  EXPECT_FALSE(LoopbackPeerBelongsTo(getpid(), "127.0.0.1", peer_port, static_cast<uint16_t>(server_port + 1)));
  EXPECT_FALSE(LoopbackPeerBelongsTo(getpid(), "10.0.0.1", peer_port, server_port));
  EXPECT_FALSE(LoopbackPeerBelongsTo(getpid(), "not an address", peer_port, server_port));
  EXPECT_FALSE(LoopbackPeerBelongsTo(0, "127.0.0.1", peer_port, server_port));
}

}  // namespace
