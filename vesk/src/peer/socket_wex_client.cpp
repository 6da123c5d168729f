/*
 * Carries framed packets over one stream socket. SendPacket gathers header and payload into one
 * send; Receive, behind both receive calls, hands out buffered packets first and otherwise polls,
 * reads and commits bytes to the assembler. A connection comes from Connect, from the handle
 * constructor or from a move. The transfers look at open_ before they use the handle and at
 * closed_ to learn that Close ran, and the two Map methods turn numeric socket codes into
 * SocketError.
 */
#include "peer/socket_wex_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/socket_errors.h"
#include "wex/socket.h"

namespace vesk {
namespace {

constexpr uint32_t kReceiveFailed = wex::kSocketRecvFailed;
// Bytes taken from the socket per read: whole small packets, several at a time.
constexpr std::size_t kReadChunk = 64 * 1024;

// Each constructor starts from this socket, so the time-outs are set before a connection exists
// and the setters have an object to write to.
std::unique_ptr<CWexSocket> NewSocket() {
  auto socket = std::make_unique<CWexSocket>(false, CWexSocketOptions::EngineLibrary());
  socket->m_connectTimeout = SocketWexClient::kConnectTimeoutMs;
  socket->m_sendTimeout = SocketWexClient::kSendTimeoutMs;
  socket->m_recvTimeout = SocketWexClient::kReceiveTimeoutMs;
  return socket;
}

// The error number is added to the receive base, so error 0 gives exactly kReceiveFailed, which
// MapReceiveResult answers with Invalid.
uint32_t ReceiveCode(int wsa_error) { return kReceiveFailed + static_cast<uint32_t>(wsa_error); }

}  // namespace

SocketWexClient::SocketWexClient() : socket_(NewSocket()) {}

// A negative handle leaves open_ false, and the transfers then answer Closed.
SocketWexClient::SocketWexClient(int handle, std::string address, uint16_t port)
    : socket_(NewSocket()), address_(std::move(address)), port_(port) {
  socket_->m_socket = handle;
  open_.store(handle >= 0, std::memory_order_release);
}

SocketWexClient::SocketWexClient(SocketWexClient&& other) noexcept : socket_(NewSocket()) {
  *this = std::move(other);
}

// Closes the handle held here, then swaps sockets, so the source is left with a CWexSocket that
// has no handle. Neither object may have a transfer running: socket_ and assembler_ are exchanged
// without a lock.
SocketWexClient& SocketWexClient::operator=(SocketWexClient&& other) noexcept {
  if (this == &other) return *this;
  ReleaseHandle();
  std::swap(socket_, other.socket_);
  {
    // Taking both mutexes in one scoped_lock avoids a deadlock when two moves run in opposite
    // directions.
    std::scoped_lock guard(remote_lock_, other.remote_lock_);
    address_ = std::move(other.address_);
    port_ = other.port_;
    other.address_.clear();
    other.port_ = 0;
  }
  // Published after the swap, so a thread that sees open_ true also sees the new handle.
  open_.store(other.open_.exchange(false), std::memory_order_release);
  closed_.store(other.closed_.exchange(false), std::memory_order_release);
  assembler_ = std::move(other.assembler_);
  // A fresh assembler keeps bytes of the moved connection from mixing into a later one on the
  // source.
  other.assembler_ = PacketAssembler();
  return *this;
}

SocketWexClient::~SocketWexClient() { ReleaseHandle(); }

int SocketWexClient::handle() const { return socket_ ? socket_->m_socket : -1; }

bool SocketWexClient::has_handle() const { return open_.load(std::memory_order_acquire) && handle() >= 0; }

void SocketWexClient::ReleaseHandle() {
  // The owner's users of the handle have ended when this runs (destruction, or a new
  // connection moved over an old one), so the number can be given back.
  if (socket_ && socket_->m_socket >= 0) {
    ::close(socket_->m_socket);
    // With -1 stored, a second call does nothing; closing the old number again could hit an
    // unrelated descriptor that has since received it.
    socket_->m_socket = -1;
  }
}

// The remote end is stored before the attempt, so AddressText names the target also when
// connecting fails. The code of a failed attempt goes back to the caller as it is, and open_ stays
// false.
uint32_t SocketWexClient::Connect(const std::string& address, uint16_t port) {
  SetRemote(address, port);
  if (open_.load(std::memory_order_acquire)) return 0;
  // Reached only while open_ is false: a handle still held here is closed before the next attempt
  // instead of being leaked.
  ReleaseHandle();
  const uint32_t code = socket_->ConnectHostV4(address.c_str(), port);
  if (code == 0) open_.store(true, std::memory_order_release);
  return code;
}

void SocketWexClient::SetRemote(const std::string& address, uint16_t port) {
  std::lock_guard guard(remote_lock_);
  if (address_ != address) address_ = address;
  port_ = port;
}

std::string SocketWexClient::address() const {
  std::lock_guard guard(remote_lock_);
  return address_;
}

uint16_t SocketWexClient::port() const {
  std::lock_guard guard(remote_lock_);
  return port_;
}

std::string SocketWexClient::AddressText() const {
  std::lock_guard guard(remote_lock_);
  return address_ + ":" + std::to_string(port_);
}

void SocketWexClient::set_receive_timeout_ms(int ms) { socket_->m_recvTimeout = ms; }
void SocketWexClient::set_send_timeout_ms(int ms) { socket_->m_sendTimeout = ms; }

SocketError SocketWexClient::SendPacket(const Packet& packet) {
  if (closed() || !open_.load(std::memory_order_acquire)) return SocketError::Closed;
  // A header that does not describe its payload would put the stream out of step.
  if (packet.header.payload_length != packet.payload.size()) return SocketError::Invalid;
  // The encoded header is a local array that the first buffer points into; it has to live until
  // SendMsg returns.
  std::array<uint8_t, kPacketHeaderSize> header = EncodeHeader(packet.header);
  WexBuf first{static_cast<uint32_t>(header.size()), reinterpret_cast<char*>(header.data())};
  WexBuf second{static_cast<uint32_t>(packet.payload.size()),
                packet.payload.empty() ? nullptr
                                       : reinterpret_cast<char*>(const_cast<uint8_t*>(packet.payload.data()))};
  return MapSendResult(socket_->SendMsg(&first, &second));
}

SocketError SocketWexClient::ReceivePacket(Packet& out) { return Receive(out, true); }

SocketError SocketWexClient::ReceiveArrived(Packet& out) { return Receive(out, false); }

// Loops until a whole packet, a time-out, an end or an error. Each pass asks the assembler before
// touching the socket, so one read that brought three packets serves three calls without waiting.
// Only one thread may be in here, as the assembler has no lock.
SocketError SocketWexClient::Receive(Packet& out, bool wait) {
  if (!open_.load(std::memory_order_acquire)) return SocketError::Closed;
  const int fd = handle();
  for (;;) {
    // Packets already buffered go out first, also after the remote end closed.
    switch (assembler_.Next(out)) {
      case PacketAssembler::Status::Ready:
        return SocketError::Success;
      case PacketAssembler::Status::Invalid:
        return SocketError::Invalid;
      case PacketAssembler::Status::NeedMore:
        break;
    }
    // Checked after the buffer, so whole packets already read are still handed out after our own
    // Close.
    if (closed()) return SocketError::Closed;
    pollfd entry{fd, POLLIN, 0};
    const int timeout = socket_->m_recvTimeout;
    // Without wait the poll returns at once. With it, a time-out of 3000 waits up to 3000 ms,
    // while 0 or a negative value becomes -1 and waits without limit. Each pass starts the time
    // anew, so it bounds the silence between reads, not the time a whole packet takes.
    const int ready = ::poll(&entry, 1, !wait ? 0 : timeout > 0 ? timeout : -1);
    if (ready == 0) {
      // The bytes of a packet in progress stay buffered: the next call goes on with it.
      return SocketError::Timeout;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return MapReceiveResult(ReceiveCode(platform::CaptureSocketError()));
    }
    // Straight into the assembler's buffer: the bytes are not copied on the way.
    const std::span<uint8_t> room = assembler_.Room(kReadChunk);
    // MSG_DONTWAIT keeps recv from blocking if poll reported data that is no longer there; the
    // EAGAIN case below then returns to poll, where the time-out applies.
    const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      assembler_.Commit(static_cast<std::size_t>(n));
      continue;
    }
    // Zero bytes mean the stream has ended. Nothing whole is lost, because the assembler had no
    // complete packet left when this pass began.
    if (n == 0) return SocketError::Closed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return MapReceiveResult(ReceiveCode(platform::CaptureSocketError()));
  }
}

void SocketWexClient::ShutdownSend() {
  if (!open_.load(std::memory_order_acquire) || closed()) return;
  ::shutdown(handle(), SHUT_WR);
}

void SocketWexClient::Close() {
  // The exchange lets only the first caller shut the socket down; later or concurrent calls return
  // here.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Shut down, not close: a send or receive running on another thread returns at once,
  // and the handle number stays ours until nobody can use it any more.
  if (open_.load(std::memory_order_acquire) && handle() >= 0) ::shutdown(handle(), SHUT_RDWR);
}

// Keeps a time-out apart from a connection that is gone; a code not listed here becomes Failed.
SocketError SocketWexClient::MapSendResult(uint32_t code) {
  switch (code) {
    case 0:
      return SocketError::Success;
    case wex::SocketCode(wex::kSocketSendFailed, platform::kWsaEtimedout):
      return SocketError::Timeout;
    case wex::SocketCode(wex::kSocketSendFailed, platform::kWsaEconnreset):
    case wex::SocketCode(wex::kSocketSendFailed, platform::kWsaEshutdown):
    case wex::SocketCode(wex::kSocketSendFailed, platform::kWsaEconnaborted):
    case wex::SocketCode(wex::kSocketSendFailed, platform::kWsaEnotsock):
    case CWexSocket::kClosed:
      return SocketError::Closed;
    default:
      return SocketError::Failed;
  }
}

// Differs from the send side in the bare kReceiveFailed, which becomes Invalid, and in listing
// fewer connection errors: shutdown and aborted codes are not named here and end as Failed.
SocketError SocketWexClient::MapReceiveResult(uint32_t code) {
  switch (code) {
    case 0:
      return SocketError::Success;
    case wex::SocketCode(wex::kSocketRecvFailed, platform::kWsaEtimedout):
      return SocketError::Timeout;
    case wex::SocketCode(wex::kSocketRecvFailed, platform::kWsaEnotsock):
    case wex::SocketCode(wex::kSocketRecvFailed, platform::kWsaEconnreset):
    case CWexSocket::kClosed:
      return SocketError::Closed;
    case kReceiveFailed:  // a receive error without a system error
      return SocketError::Invalid;
    default:
      return SocketError::Failed;
  }
}

}  // namespace vesk
