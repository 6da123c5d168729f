// vesk::PeerManagerObserver: what a channel does for its peer manager. The channel
// implements it and outlives the manager. Calls come from the manager's threads (connect
// tasks, periodic jobs, the receive worker, peers' own threads), never while the manager
// holds its maps lock, so a slot may look peers up in the manager.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk {

class PeerManagerObserver {
 public:
  virtual ~PeerManagerObserver() = default;
  // An outgoing connection is up: the channel starts the handshake (HSREQ) with its
  // public key and this engine's listening port.
  virtual void OnPeerConnected(std::string_view peer_id, uint16_t listening_port) = 0;
  // The peer is gone or cut off: the channel forgets its scheduler entry and session key.
  virtual void OnPeerRemoved(std::string_view peer_id) = 0;
  // The periodic status report: peers array, candidates value, unchoked object (moved in).
  virtual void OnPeerStatusReport(nlohmann::json peers, nlohmann::json candidates, nlohmann::json unchoked) = 0;
};

}  // namespace vesk
