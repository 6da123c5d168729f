// The records a channel hands its peer manager: the live "peer_manager" settings of the
// channel configuration, the channel's identity, and this engine's own identity. The
// channel owns all three and keeps them alive as long as the manager; the manager reads
// the settings at every use, so a new channel configuration takes effect at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "peer/peer.h"
#include "server/live_setting.h"

namespace vesk {

// "peer_manager" of the channel configuration document, in document order. Defaults are
// the live channel's; SetVodDefaults gives the VOD channel's "peer" object.
struct PeerManagerConfig {
  PeerConfig peer;
  LiveU32 max_connection{10};
  LiveU32 min_candidates{10};
  LiveU32 monitoring_interval{10000};           // ms
  LiveU32 keep_alive_interval{5000};            // ms
  LiveU32 register_peer_retry_interval{900000};  // ms
  LiveU32 keep_alive_timeout{20000};            // ms
  std::atomic<bool> refuse_unchoked_peer{true};
  std::atomic<bool> forgive_unchoked_peer{false};
  // Not in the document: what one peer-exchange answer may add (new candidates from it;
  // candidates at one address, on loopback at one address and port), and the first
  // back-off (ms) before a failed dial address is dialled again.
  LiveU32 exchange_candidates_per_source{8};
  LiveU32 candidates_per_address{4};
  LiveU32 dial_backoff{10000};
  // Not in the document: connections from one address that may wait for their handshake
  // at once (within the manager's kMaxPendingHandshakes).
  LiveU32 pending_handshakes_per_source{8};

  void SetVodDefaults();
};

// A "peer_manager" object is read by the channel configuration reader
// (MergePeerManagerSection), the one reader of these settings.

// The channel's identity record.
struct ChannelRecord {
  uint32_t service_type = 1;  // 1 live, 0 VOD
  uint8_t service_id = 1;     // vesk::ServiceID: 0 yarro, 1 fennlive, 2 fennvod
  std::string channel_id;
};

// This engine as its peers see it.
struct EngineIdentity {
  std::string client_id;
  uint16_t library_version = 0;
};

}  // namespace vesk
