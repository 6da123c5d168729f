/*
 * Formats one snapshot of the peers as JSON and as log lines, keeping nothing between calls.
 * BuildPeerStatusReport has to run before PeerStatusReportLines, which needs its result along with
 * the same snapshot: the peers come from the snapshot, the candidates and refused ids from the
 * report. PeerStatusPrintLines works from the snapshot alone.
 */
#include "peer/peer_status.h"

#include <iomanip>
#include <sstream>

#include "peer/bandwidth_meter.h"
#include "peer/peer_message.h"

namespace vesk {

namespace {

std::string Prefix(std::string_view channel) {
  return "[P2P][" + std::string(channel.substr(0, 4)) + "]";
}

nlohmann::json EntryObject(const PeerStatusEntry& peer, const PeerStatusSnapshot& snapshot) {
  nlohmann::json object = nlohmann::json::object();
  object["id"] = peer.id;
  object["channel"] = snapshot.channel_id;
  object["uploaded"] = peer.uploaded;
  object["downloaded"] = peer.downloaded;
  // Converting a negative double to an unsigned type is undefined, so zero and below give 0;
  // otherwise the fraction is dropped, 1500.9 becoming 1500.
  object["bandwidth"] = peer.response_rate_bps > 0 ? static_cast<uint64_t>(peer.response_rate_bps) : uint64_t{0};
  object["state"] = std::string(PeerStatusStateName(peer.state));
  // A code left in the entry must not show in another state, so it counts as 0 unless the peer is
  // Unchoked.
  const uint32_t code = peer.state == PeerStatusState::Unchoked ? peer.unchoke_code : 0;
  object["unchoke_code"] = std::string(PeerErrorCodeName(code));
  object["connect_fail"] = peer.connect_fail;
  object["send_fail"] = peer.send_fail;
  object["receive_fail"] = peer.receive_fail;
  object["epoch_time"] = snapshot.epoch_time_ms;
  return object;
}

// Cuts the id to 10 characters and pads it to 12, so at least two blanks part it from the text
// that follows; "Total" gets seven.
std::string StatName(std::string_view id) {
  std::ostringstream out;
  out << std::left << std::setw(12) << std::string(id.substr(0, 10));
  return out.str();
}

}  // namespace

std::string_view PeerStatusStateName(PeerStatusState state) {
  switch (state) {
    case PeerStatusState::Disconnected:
      return "Disconnected";
    case PeerStatusState::Connected:
      return "Connected";
    case PeerStatusState::Established:
      return "Established";
    case PeerStatusState::Unchoked:
      return "Unchoked";
    case PeerStatusState::Shutdown:
      return "Shutdown";
    case PeerStatusState::Closed:
      return "Closed";
  }
  return {};
}

PeerStatusReport BuildPeerStatusReport(const PeerStatusSnapshot& snapshot) {
  PeerStatusReport report;
  for (const PeerStatusEntry& peer : snapshot.peers) report.peers.push_back(EntryObject(peer, snapshot));
  // Of the unnamed connections, just those cut off are added. PeerStatusReportLines does not count
  // them: three peers and one such connection give four objects but "Peers : 3".
  for (const PeerStatusEntry& peer : snapshot.accepted)
    if (peer.state == PeerStatusState::Unchoked && IsCutOffCode(peer.unchoke_code))
      report.peers.push_back(EntryObject(peer, snapshot));
  report.candidates = snapshot.candidates;
  // The first assignment turns the null value into an object, so it stays null when nothing was
  // refused; for a repeated id the last code wins.
  for (const auto& [id, code] : snapshot.refused) report.unchoked[id] = std::string(PeerErrorCodeName(code));
  return report;
}

std::vector<std::string> PeerStatusReportLines(const PeerStatusSnapshot& snapshot, const PeerStatusReport& report) {
  const std::string prefix = Prefix(snapshot.channel_id);
  std::vector<std::string> lines;
  lines.push_back(prefix + " Peers : " + std::to_string(snapshot.peers.size()));
  for (const PeerStatusEntry& peer : snapshot.peers) lines.push_back(prefix + "          - " + peer.id);
  const nlohmann::json& candidates = report.candidates;
  // A scalar counts as one candidate but gets no line of its own below.
  const size_t count = candidates.is_null() ? 0 : (candidates.is_object() || candidates.is_array()) ? candidates.size() : 1;
  lines.push_back(prefix + " Candidate : " + std::to_string(count));
  if (candidates.is_object()) {
    for (const auto& item : candidates.items()) lines.push_back(prefix + "          - " + item.key());
  } else if (candidates.is_array()) {
    for (size_t i = 0; i < candidates.size(); ++i) lines.push_back(prefix + "          - " + std::to_string(i));
  }
  const size_t refused = report.unchoked.is_object() ? report.unchoked.size() : 0;
  lines.push_back(prefix + " Unchoked  : " + std::to_string(refused));
  // The string conversion throws on a value of another type; BuildPeerStatusReport stores nothing
  // but strings here.
  if (report.unchoked.is_object())
    for (const auto& item : report.unchoked.items())
      lines.push_back(prefix + "          - " + item.key() + "(" + item.value().get<std::string>() + ")");
  return lines;
}

std::vector<std::string> PeerStatusPrintLines(const PeerStatusSnapshot& snapshot) {
  const std::string prefix = Prefix(snapshot.channel_id) + "[STAT] ";
  std::vector<std::string> lines;
  double total_up = 0, total_down = 0;
  for (const PeerStatusEntry& peer : snapshot.peers) {
    total_up += peer.upload_bps;
    total_down += peer.download_bps;
    if (peer.upload_bps + peer.download_bps > 0)
      lines.push_back(prefix + StatName(peer.id) + "upload speed: " + FormatRate(peer.upload_bps) +
                      " download speed: " + FormatRate(peer.download_bps) +
                      " bandwidth: " + FormatRate(peer.response_rate_bps));
  }
  // The test is on peers in the snapshot, not on lines written: with one peer moving data and one
  // idle, one peer line and the total appear.
  if (snapshot.peers.size() > 1 && total_up + total_down > 0)
    lines.push_back(prefix + StatName("Total") + "upload speed: " + FormatRate(total_up) +
                    " download speed: " + FormatRate(total_down));
  return lines;
}

}  // namespace vesk
