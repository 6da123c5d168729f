/*
 * Sets only the peer object's four retry settings; other settings keep their values.
 */
#include "peer/peer_manager_config.h"

namespace vesk {

void PeerManagerConfig::SetVodDefaults() {
  peer.connect_retry_interval = 10;
  peer.connect_retry_max_count = 3;
  peer.send_retry_interval = 10;
  peer.send_retry_max_count = 3;
}

}  // namespace vesk
