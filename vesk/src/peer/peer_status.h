// The peer manager's two status outputs about its peers, as pure functions of a snapshot
// that the manager takes under its locks: the per-second [STAT] log lines, and the peer
// status report (peers array, candidate list, refused peers) that the channel uploads
// with its peer statistics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk {

// A connection's state as the status shows it.
enum class PeerStatusState : uint8_t { Disconnected, Connected, Established, Unchoked, Shutdown, Closed };
std::string_view PeerStatusStateName(PeerStatusState state);

struct PeerStatusEntry {
  std::string id;  // peer id, or the remote address text of a connection not named yet
  PeerStatusState state = PeerStatusState::Disconnected;
  uint32_t unchoke_code = 0;  // meaningful while Unchoked
  uint64_t uploaded = 0;      // bytes within the monitoring window
  uint64_t downloaded = 0;
  double upload_bps = 0;  // speeds over the last second, bits per second
  double download_bps = 0;
  double response_rate_bps = 0;
  uint32_t connect_fail = 0;
  uint32_t send_fail = 0;
  uint32_t receive_fail = 0;
};

struct PeerStatusSnapshot {
  std::string channel_id;
  std::vector<PeerStatusEntry> peers;     // the peers-by-id map, in its order
  std::vector<PeerStatusEntry> accepted;  // accepted connections no handshake has named
  std::vector<std::pair<std::string, uint32_t>> refused;  // peer id -> cut-off code
  nlohmann::json candidates;  // the stored candidate list; null when none
  int64_t epoch_time_ms = 0;  // server-synchronised time of the report
};

struct PeerStatusReport {
  nlohmann::json peers = nlohmann::json::array();
  nlohmann::json candidates;
  nlohmann::json unchoked;  // null when nothing was refused
};

// The three values handed to the channel.
PeerStatusReport BuildPeerStatusReport(const PeerStatusSnapshot& snapshot);
// The DEBUG lines of the report, in order (peer count, peers, candidates, refused).
std::vector<std::string> PeerStatusReportLines(const PeerStatusSnapshot& snapshot, const PeerStatusReport& report);
// The per-second [STAT] lines: one per peer that moved data, and a total with more than
// one peer. Speeds come from the snapshot's last-second fields.
std::vector<std::string> PeerStatusPrintLines(const PeerStatusSnapshot& snapshot);

}  // namespace vesk
