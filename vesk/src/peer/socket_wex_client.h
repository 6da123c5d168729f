// vesk::SocketWexClient: the socket of one peer connection, over the utility library's
// CWexSocket as the engine library builds it (IPv4, TCP_NODELAY, 500 ms connects, 5 s
// send and 3 s receive time-outs). It sends framed packets in one gathered send and
// reads checked packets through a PacketAssembler. Owned by its vesk::Peer.
//
// Threads: one sender (SendPacket) and one receiver (ReceivePacket) may run at the same
// time; Connect, Adopt, ShutdownSend and Close come from the owner under its state lock.
// Close only shuts the connection down (which wakes both directions at once); the
// handle itself is released when the client is destroyed, after its users are gone, so
// that a handle number can never be reused under a running send or receive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "peer/packet.h"
#include "peer/packet_assembler.h"

class CWexSocket;

namespace vesk {

class SocketWexClient {
 public:
  static constexpr int kConnectTimeoutMs = 500;
  static constexpr int kSendTimeoutMs = 5000;
  static constexpr int kReceiveTimeoutMs = 3000;

  // An empty client: no handle, no address, port 0.
  SocketWexClient();
  // Around an accepted, connected handle.
  SocketWexClient(int handle, std::string address, uint16_t port);
  SocketWexClient(SocketWexClient&& other) noexcept;
  SocketWexClient& operator=(SocketWexClient&& other) noexcept;
  SocketWexClient(const SocketWexClient&) = delete;
  SocketWexClient& operator=(const SocketWexClient&) = delete;
  ~SocketWexClient();

  // Stores the remote address and port and connects (CWexSocket::ConnectHostV4): the
  // socket layer's result code, 0 on success.
  uint32_t Connect(const std::string& address, uint16_t port);
  // Stores the remote address (only when it differs) and port without connecting.
  void SetRemote(const std::string& address, uint16_t port);

  // Sends the 12 header bytes (from the host-order header) and the payload in one
  // gathered send.
  SocketError SendPacket(const Packet& packet);
  // Success with the next checked packet (header in host order) in `out`, or the error.
  // A time-out in the middle of a packet keeps what was read, so the next call goes on
  // with the same packet and the stream stays in step.
  SocketError ReceivePacket(Packet& out);
  // As ReceivePacket from what has already arrived, without waiting: Timeout while the
  // next packet is not whole yet. For one thread that watches many connections.
  SocketError ReceiveArrived(Packet& out);
  // The handle such a watcher polls for readability (-1 without a connection).
  int wait_handle() const { return has_handle() ? handle() : -1; }

  // Shuts down our sending direction; errors are ignored.
  void ShutdownSend();
  // Shuts the connection down both ways; later sends and receives answer Closed.
  void Close();

  bool has_handle() const;
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // "address:port", the peer's name in logs and the key of accepted connections.
  std::string AddressText() const;
  std::string address() const;
  uint16_t port() const;

  // Tests shorten the waits; owners set them before the transfers start.
  void set_receive_timeout_ms(int ms);
  void set_send_timeout_ms(int ms);

  // The result codes of the socket layer as peer socket results (pure).
  static SocketError MapSendResult(uint32_t code);
  static SocketError MapReceiveResult(uint32_t code);

 private:
  int handle() const;
  void ReleaseHandle();
  SocketError Receive(Packet& out, bool wait);

  std::unique_ptr<CWexSocket> socket_;
  // The remote end; read by log lines of any thread while the owner connects.
  mutable std::mutex remote_lock_;
  std::string address_;  // guarded by remote_lock_
  uint16_t port_ = 0;    // guarded by remote_lock_
  // Set once a connection is there (release after the handle is stored), cleared never:
  // the transfers read the handle only after seeing it.
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
  PacketAssembler assembler_;  // receiver's only
};

}  // namespace vesk
