#include "peer/peer_listener.h"

#include <sys/socket.h>

#include <utility>

#include "server/settings.h"
#include "wex/socket.h"

namespace vesk {

namespace {
// The deployment decides the interface: every one for a viewer's agent, loopback for a demo.
CWexSocketOptions ListenerOptions() {
  CWexSocketOptions options = CWexSocketOptions::EngineLibrary();
  options.listen_address = GetDeploymentSettings()->peer_listen_address;
  return options;
}
}  // namespace

PeerListener::PeerListener() : socket_(std::make_unique<CWexSocket>(false, ListenerOptions())) {}

PeerListener::~PeerListener() { Close(); }

uint32_t PeerListener::Listen() {
  std::lock_guard guard(lock_);
  // A listener closed by the manager's stop stays closed, even for a late accept task.
  if (stopped_ || accepting_) return CWexSocket::kInvalidArgument;
  uint16_t port = port_.load();
  const uint32_t code = socket_->ServerV4(&port);
  if (code == 0) port_.store(port);
  return code;
}

SocketError PeerListener::Accept(SocketWexClient& out) {
  {
    std::lock_guard guard(lock_);
    if (stopped_ || accepting_) return SocketError::Failed;
    accepting_ = true;
  }
  // The wait runs without the lock; Close wakes it by shutting the slots down and
  // leaves the closing of the slots to us, so that nobody rewrites them under the wait.
  const uint32_t code = socket_->AcceptV4();
  SocketError result = SocketError::Success;
  if (code == CWexSocket::kAcceptTimeout) {
    result = SocketError::Timeout;
  } else if (code != 0) {
    result = SocketError::Failed;
  } else {
    out = SocketWexClient(std::exchange(socket_->m_socket, -1), std::exchange(socket_->m_peerAddress, std::string()),
                          std::exchange(socket_->m_peerPort, uint16_t{0}));
  }
  std::lock_guard guard(lock_);
  accepting_ = false;
  if (stopped_) {
    socket_->CloseListenSlots();
    if (result == SocketError::Timeout) result = SocketError::Failed;
  }
  return result;
}

void PeerListener::Close() {
  std::lock_guard guard(lock_);
  stopped_ = true;
  if (accepting_) {
    // Wake the pending wait; Accept closes the slots when it returns.
    for (int slot : socket_->m_listenSockets) {
      if (slot >= 0) ::shutdown(slot, SHUT_RDWR);
    }
    return;
  }
  socket_->CloseListenSlots();
}

bool PeerListener::stopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

}  // namespace vesk
