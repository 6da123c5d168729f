// vesk::PeerListener: the peer manager's listening socket (CWexSocket of the engine
// library's build). The accept task binds it and accepts on it; the manager closes it
// when it stops, which also ends a pending accept wait. One per peer manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "peer/packet.h"
#include "peer/socket_wex_client.h"

class CWexSocket;

namespace vesk {

class PeerListener {
 public:
  PeerListener();
  ~PeerListener();  // as Close
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  // Binds and listens: on the port bound before, or on the first free port of the
  // engine's range the first time. The socket layer's result code (0 success); a
  // stopped listener binds nothing and answers CWexSocket::kInvalidArgument.
  uint32_t Listen();

  // Waits up to 5 s for one connection: Success with the connected client in `out`,
  // Timeout when nobody came, Failed otherwise (also once closed).
  SocketError Accept(SocketWexClient& out);

  // Stops for good: closes the listening slots and wakes a pending Accept.
  void Close();

  // 0 until bound, then the bound port.
  uint16_t port() const { return port_.load(); }
  bool stopped() const;

 private:
  std::unique_ptr<CWexSocket> socket_;
  std::atomic<uint16_t> port_{0};
  mutable std::mutex lock_;
  bool stopped_ = false;    // guarded by lock_
  bool accepting_ = false;  // guarded by lock_: an Accept waits on the slots
};

}  // namespace vesk
