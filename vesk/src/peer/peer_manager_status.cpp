// The peer manager's two status outputs: it takes a snapshot of its peers under its locks
// and hands it to the pure builders of peer_status.h.
#include <chrono>

#include "core/logger.h"
#include "peer/peer_manager.h"
#include "peer/peer_message.h"
#include "peer/peer_status.h"
#include "server/config_server.h"

namespace vesk {
namespace {

constexpr uint64_t kSecondUs = 1'000'000;

// Turns the live state variant into the flat value a report can carry. The established test runs
// first; an alternative not named here is reported as Disconnected, so a new state needs its own
// line.
PeerStatusState StatusStateOf(const PeerState& state) {
  if (IsEstablishedState(state)) return PeerStatusState::Established;
  if (std::holds_alternative<state::Connected>(state)) return PeerStatusState::Connected;
  if (std::holds_alternative<state::Unchoked>(state)) return PeerStatusState::Unchoked;
  if (std::holds_alternative<state::Shutdown>(state)) return PeerStatusState::Shutdown;
  if (std::holds_alternative<state::Closed>(state)) return PeerStatusState::Closed;
  return PeerStatusState::Disconnected;
}

PeerStatusEntry EntryOf(const std::string& key, const Peer& peer, uint64_t window_us) {
  // The state is copied once, so the reported state and the unchoke code come from the same
  // reading; the pointer below points into this copy.
  const PeerState state = peer.state();
  const auto* unchoked = std::get_if<state::Unchoked>(&state);
  PeerStatusEntry entry;
  entry.id = key;
  entry.state = StatusStateOf(state);
  entry.unchoke_code = unchoked != nullptr ? unchoked->code : 0;
  // Byte totals cover the caller's window, while both speeds use a fixed one-second window
  // whatever the caller passes.
  entry.uploaded = peer.UploadedBytes(window_us);
  entry.downloaded = peer.DownloadedBytes(window_us);
  entry.upload_bps = peer.UploadSpeed(kSecondUs);
  entry.download_bps = peer.DownloadSpeed(kSecondUs);
  entry.response_rate_bps = peer.meter().ResponseRate();
  entry.connect_fail = peer.connect_failures();
  entry.send_fail = peer.send_failures();
  entry.receive_fail = peer.receive_failures();
  return entry;
}

}  // namespace

void PeerManager::PrintPeerStatus() const {
  // Leaves before the lock is taken and the entries are built, so the call costs little while
  // debug logging is off.
  if (!Logger::GetInstance().Enabled(kLogDebug)) return;
  PeerStatusSnapshot snapshot;
  snapshot.channel_id = channel_id();
  {
    // The shared lock covers only the copying; the lines are formatted and written after it is
    // released.
    std::shared_lock guard(maps_lock_);
    for (const auto& [id, peer] : peers_by_id_) snapshot.peers.push_back(EntryOf(id, *peer, kSecondUs));
  }
  for (const std::string& line : PeerStatusPrintLines(snapshot)) VLOG_DEBUG << line;
}

void PeerManager::ReportPeerStatus() const {
  // Milliseconds to microseconds, widened before the multiplication: the default 10000 becomes
  // 10,000,000, and a setting above 4,294,967 ms would no longer fit in 32 bits.
  const uint64_t window_us = static_cast<uint64_t>(config_->monitoring_interval.load()) * 1000;
  PeerStatusSnapshot snapshot;
  snapshot.channel_id = channel_id();
  // The engine's clock, which follows the config service, not this machine's.
  snapshot.epoch_time_ms = ConfigServer::GetInstance().Now() / 1000;
  {
    std::shared_lock guard(maps_lock_);
    for (const auto& [id, peer] : peers_by_id_) snapshot.peers.push_back(EntryOf(id, *peer, window_us));
    // These peers are keyed by address, so the id field of their entries holds an address and not
    // a peer id.
    for (const auto& [address, peer] : accepted_by_address_) {
      snapshot.accepted.push_back(EntryOf(address, *peer, window_us));
    }
    for (const auto& [id, code] : refused_) snapshot.refused.emplace_back(id, code);
  }
  // Read after the lock block has ended, so the candidates can be slightly newer than the peers in
  // the same snapshot.
  snapshot.candidates = Candidates();
  PeerStatusReport report = BuildPeerStatusReport(snapshot);
  // The debug lines have to be made before the call below, which moves the three JSON values out
  // of the report.
  if (Logger::GetInstance().Enabled(kLogDebug)) {
    for (const std::string& line : PeerStatusReportLines(snapshot, report)) VLOG_DEBUG << line;
  }
  // No maps lock is held here, which the observer relies on when it looks peers up in the manager.
  observer_->OnPeerStatusReport(std::move(report.peers), std::move(report.candidates), std::move(report.unchoked));
}

}  // namespace vesk
