// Moves 16 KiB pieces from one peer connection's send lane to the other side's receive
// worker: each piece sealed with AES-256-GCM, framed as a PRES packet, queued, sent,
// read, checked and handed to a receive queue whose worker decodes it. In the same run
// the same number of bytes (16 KiB + 12-byte header per message) goes through a plain
// blocking socket pair. Prints both rates, their ratio (peer path / plain) and the cost
// (1 - ratio); the goal is a cost of 25% or less.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "msg/message.h"
#include "peer/packet.h"
#include "peer/peer.h"
#include "peer/peer_listener.h"
#include "peer/peer_message.h"
#include "peer/peer_port.h"
#include "util/aes.h"

namespace {

constexpr size_t kPiece = 16 * 1024;
constexpr size_t kMessages = 40000;  // about 640 MiB
constexpr uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The peer path: Peer -> socket -> Peer -> receive queue worker (decode and take the piece).
double RunPeerPath(size_t& moved) {
  vesk::PeerPortBase("bench");
  vesk::PeerListener listener;
  if (listener.Listen() != 0) return 0;
  vesk::PeerConfig config;
  std::atomic<size_t> received{0};
  std::atomic<size_t> bytes{0};
  vesk::PeerReceiveQueue queue([&](vesk::OwnedPacket item) {
    auto message = vesk::Message::Deserialize(item.packet.payload);
    if (message) {
      if (auto piece = vesk::DecodePieceResponse(*message)) bytes += piece->piece.size();
    }
    received.fetch_add(1);
  });
  auto receiver = vesk::Peer::Create(nullptr, &config, &queue, "bench");
  auto sender = vesk::Peer::Create(nullptr, &config, nullptr, "bench");
  std::thread acceptor([&] {
    vesk::SocketWexClient client;
    if (listener.Accept(client) == vesk::SocketError::Success) {
      receiver->OnEvent(vesk::event::Accept{std::move(client), std::nullopt});
    }
  });
  sender->OnEvent(vesk::event::Connect{"127.0.0.1", listener.port()});
  acceptor.join();

  std::vector<uint8_t> plain(kPiece, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kMessages; ++i) {
    vesk::PieceResponse response;
    response.piece = vesk::SealPiece(plain, kKey);
    response.piece_index = static_cast<uint32_t>(i % 64);
    response.segment_index = static_cast<uint32_t>(i / 64);
    const vesk::Message message = vesk::BuildPieceResponse(std::move(response));
    while (!sender->Push(message)) std::this_thread::yield();  // the send queue is bounded
  }
  while (received.load() < kMessages) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = Seconds(start);
  moved = bytes.load();
  sender->OnEvent(vesk::event::Close{});
  receiver->OnEvent(vesk::event::Close{});
  queue.Stop();
  listener.Close();
  return static_cast<double>(kMessages) * (kPiece + vesk::kPacketHeaderSize) / seconds;
}

// A plain socket pair with the same message size.
double RunPlain() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const size_t message = kPiece + vesk::kPacketHeaderSize;
  std::thread sender([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::vector<char> data(message, 'p');
    for (size_t i = 0; i < kMessages; ++i) {
      size_t sent = 0;
      while (sent < message) {
        ssize_t n = ::send(fd, data.data() + sent, message - sent, 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  });
  int fd = ::accept(listener, nullptr, nullptr);
  std::vector<char> buffer(message);
  const auto start = std::chrono::steady_clock::now();
  size_t total = 0;
  while (total < kMessages * message) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_WAITALL);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  const double seconds = Seconds(start);
  sender.join();
  ::close(fd);
  ::close(listener);
  return static_cast<double>(total) / seconds;
}

}  // namespace

int main() {
  const double plain = RunPlain();
  size_t moved = 0;
  const double peer = RunPeerPath(moved);
  const double ratio = plain > 0 ? peer / plain : 0;
  std::printf("peer path (sealed PRES, 16 KiB pieces): %.1f MiB/s (%zu piece bytes)\n", peer / (1 << 20), moved);
  std::printf("plain socket pair (same message size):  %.1f MiB/s\n", plain / (1 << 20));
  std::printf("ratio peer/plain: %.3f  cost: %.1f%%  (goal: cost <= 25%%)\n", ratio, (1 - ratio) * 100);
  bench_goal::Print("peer_throughput_bench:cost_%", (1 - ratio) * 100, "<=25", plain > 0 && ratio >= 0.75);
  return 0;
}
