// One end of a TCP connection that speaks the peer protocol by hand, for tests that play
// a remote engine against a real peer manager or channel.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "msg/message.h"
#include "peer/packet.h"
#include "peer/packet_assembler.h"
#include "peer/peer_message.h"

namespace vesk::test {

inline constexpr uint16_t kPeerVersion = 0x1203;

// A handshake request as a remote engine of channel `channel` sends it.
inline Message HandshakeRequestOf(const std::string& client_id, const Bytes& public_key, uint16_t port = 11500,
                                  const std::string& channel = "live_ch1", uint16_t version = kPeerVersion) {
  HandshakeRequest r;
  r.version = r.version_copy = version;
  r.channel_id = channel;
  r.public_key = public_key;
  r.client_id = client_id;
  r.start_index = 3;
  r.listening_port = port;
  return BuildHandshakeRequest(r);
}

class RawPeer {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{20000};

  explicit RawPeer(int fd) : fd_(fd) {}
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  // From `source`, another loopback address (127.0.0.2 ...), when given: on loopback
  // that is how a test shows a second host.
  static std::unique_ptr<RawPeer> Connect(uint16_t port, const char* source = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return nullptr;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<RawPeer>(fd);
  }

  bool SendBytes(std::span<const uint8_t> bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool SendPacket(const Packet& packet) {
    const auto header = EncodeHeader(packet.header);
    return SendBytes(header) && SendBytes(packet.payload);
  }
  bool Send(const Message& message) { return SendPacket(FrameMessage(message)); }
  // A packet of `type` whose payload is given as it stands (checksums made to fit).
  bool SendPayload(uint16_t type, Bytes payload) {
    return SendPacket(BuildPacket(type, std::move(payload)));
  }

  // The next packet within `timeout`; nothing on time-out or end of stream.
  std::optional<Packet> Receive(std::chrono::milliseconds timeout = kDefaultWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Packet packet;
      if (assembler_.Next(packet) == PacketAssembler::Status::Ready) return packet;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      assembler_.Append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
  }
  // The next packet of `type`, skipping others.
  std::optional<Packet> ReceiveType(PeerMessageType type, std::chrono::milliseconds timeout = kDefaultWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto packet = Receive(left);
      if (!packet) return std::nullopt;
      if (packet->header.type == static_cast<uint16_t>(type)) return packet;
    }
  }
  // True once the remote end closed (everything before it is read and dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = kDefaultWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      Receive(left);
    }
    return closed_;
  }

 private:
  int fd_;
  bool closed_ = false;
  PacketAssembler assembler_;
};

// A loopback listening socket a peer manager can dial; Accept gives the connection as a
// RawPeer, or nothing after `timeout`.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  uint16_t port() const { return port_; }
  std::unique_ptr<RawPeer> Accept(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
    int fd = ::accept(fd_, nullptr, nullptr);
    return fd < 0 ? nullptr : std::make_unique<RawPeer>(fd);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vesk::test
