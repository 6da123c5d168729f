// The choking rules: which connected peers to cut off for silence (1001) or for answering
// piece requests too slowly (1002), and what cutting a peer off does to its state. Pure
// decisions over peer snapshots and a clock value; the peer manager takes the snapshots
// under its maps lock and applies the decisions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "peer/peer_message.h"

namespace vesk {

// The peer connection's five states, as the rules see them.
enum class PeerStateKind : uint8_t { Disconnected, Connected, Unchoked, Shutdown, Closed };

struct ChokingInput {
  std::string peer_id;
  PeerStateKind state = PeerStateKind::Disconnected;
  bool established = false;
  int64_t last_download_ns = 0;  // last packet received, or the meter's creation time
  double response_rate_bps = 0.0;
};

struct ChokingDecision {
  std::string peer_id;
  PeerErrorCode code = PeerErrorCode::NoError;
  int64_t silent_ns = 0;  // NoResponse: nanoseconds since the last packet
  double rate_bps = 0.0;  // LowBandwidth: the response rate

  bool operator==(const ChokingDecision&) const = default;
};

// One established peer holding a max_connection slot, as the slot choice sees it.
struct SlotHolder {
  std::string peer_id;
  int64_t since_ns = 0;            // when its connection was made
  double response_rate_bps = 0.0;  // the choking rules' figure: how fast it answers piece requests
};

// What SetUnchoked does to one peer's state.
struct UnchokeOutcome {
  bool changed = false;       // the peer goes to Unchoked with the code
  bool close_socket = false;  // an established connection is closed at once
};

class ChokingRules {
 public:
  // 5 x 2^20 / 3 bits per second.
  static constexpr double kLowBandwidthBps = 5242880.0 / 3.0;

  // A time is more than `ms` ago when ms x 10^6 is strictly below the nanoseconds since it.
  static bool MoreThanAgo(int64_t then_ns, int64_t now_ns, uint64_t ms);

  static std::optional<ChokingDecision> NoResponse(const ChokingInput& peer, int64_t now_ns,
                                                   uint64_t keep_alive_timeout_ms);
  static std::optional<ChokingDecision> LowBandwidth(const ChokingInput& peer);

  // One monitoring pass: the silence rule over every peer, then the bandwidth rule over
  // the peers the first rule left connected.
  static std::vector<ChokingDecision> Decide(std::span<const ChokingInput> peers, int64_t now_ns,
                                             uint64_t keep_alive_timeout_ms);

  static UnchokeOutcome ApplyUnchoke(PeerStateKind state, bool established);

  // Every slot is taken and another engine asks for one: the holder it replaces, the one
  // that gives least (lowest response rate, the longest held among equals) of those that
  // have had `trial_ms` to give and answer slower than kLowBandwidthBps (or never);
  // nothing when there is none. Peers that merely keep their sessions alive so make way
  // for newcomers instead of holding the first comers' slots for as long as they stay,
  // and a peer that gives well keeps its slot.
  static std::optional<std::string> SlotToFree(std::span<const SlotHolder> holders, int64_t now_ns,
                                               uint64_t trial_ms);

  // Records a cut-off in the refused table: the first code stored for an id stays.
  static void RecordRefusal(std::map<std::string, uint32_t>& refused, const std::string& peer_id,
                            uint32_t code);

  // The monitoring job's log text for a decision.
  static std::string LogText(const ChokingDecision& decision);
};

}  // namespace vesk
