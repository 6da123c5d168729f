// Moves 1 GiB over loopback through CWexSocket (SendMsg of a 20-byte header and a body,
// RecvData of the whole message) and, in the same run, through a plain blocking
// send/recv pair with the same message and socket buffer sizes. Prints both rates and
// their ratio (socket layer / plain); the goal is 0.9 or more.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "wex/socket.h"

namespace {

constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kHeader = 20;
constexpr size_t kBody = 256 * 1024;
constexpr size_t kMessage = kHeader + kBody;
constexpr size_t kMessages = kTotal / kMessage + 1;
constexpr int kBufferSize = 65536;  // what the old engine's connect sets

int Listen(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The socket layer: the receiver runs RecvData on the accepted socket.
double RunSocketLayer() {
  uint16_t port = 0;
  int listener = Listen(port);
  std::vector<char> header(kHeader, 'h'), body(kBody, 'b');
  std::thread sender([&] {
    CWexSocket client;
    client.m_sendBufferSize = client.m_recvBufferSize = kBufferSize;
    if (client.ConnectHost("127.0.0.1", port) != 0) return;
    WexBuf first{static_cast<uint32_t>(kHeader), header.data()};
    WexBuf second{static_cast<uint32_t>(kBody), body.data()};
    for (size_t i = 0; i < kMessages; ++i) {
      if (client.SendMsg(&first, &second) != 0) break;
    }
    close(client.m_socket);
  });
  CWexSocket server;
  server.m_socket = accept(listener, nullptr, nullptr);
  std::vector<char> message(kMessage);
  auto start = std::chrono::steady_clock::now();
  size_t received = 0;
  for (size_t i = 0; i < kMessages; ++i) {
    if (server.RecvData(message.data(), static_cast<int>(kMessage)) != 0) break;
    received += kMessage;
  }
  double seconds = Seconds(start);
  sender.join();
  close(server.m_socket);
  close(listener);
  return static_cast<double>(received) / seconds;
}

// The baseline: one blocking send of the whole message, a recv loop for the same size.
double RunPlain() {
  uint16_t port = 0;
  int listener = Listen(port);
  std::vector<char> message_out(kMessage, 'p');
  std::thread sender([&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int size = kBufferSize;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    for (size_t i = 0; i < kMessages; ++i) {
      size_t sent = 0;
      while (sent < kMessage) {
        long n = send(fd, message_out.data() + sent, kMessage - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    close(fd);
  });
  int fd = accept(listener, nullptr, nullptr);
  std::vector<char> message(kMessage);
  auto start = std::chrono::steady_clock::now();
  size_t received = 0;
  for (size_t i = 0; i < kMessages; ++i) {
    size_t got = 0;
    while (got < kMessage) {
      long n = recv(fd, message.data() + got, kMessage - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < kMessage) break;
    received += kMessage;
  }
  double seconds = Seconds(start);
  sender.join();
  close(fd);
  close(listener);
  return static_cast<double>(received) / seconds;
}

}  // namespace

int main() {
  // Alternate the two and keep the best of each, so a noisy moment hurts neither.
  double layer = 0, plain = 0;
  for (int round = 0; round < 3; ++round) {
    plain = std::max(plain, RunPlain());
    layer = std::max(layer, RunSocketLayer());
  }
  const double mib = 1024.0 * 1024.0;
  std::printf("socket_bench: 1 GiB over loopback, messages of %zu + %zu bytes, socket buffers %d\n", kHeader, kBody,
              kBufferSize);
  std::printf("  CWexSocket SendMsg/RecvData: %.1f MiB/s\n", layer / mib);
  std::printf("  plain blocking send/recv:    %.1f MiB/s\n", plain / mib);
  std::printf("  ratio (socket layer / plain): %.3f (goal >= 0.9)\n", layer / plain);
  return 0;
}
