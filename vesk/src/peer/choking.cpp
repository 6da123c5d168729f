/*
 * Turns snapshots of peers into cut-off decisions and picks a slot holder to replace, without
 * touching the connections themselves. Decide runs NoResponse and then LowBandwidth over the same
 * snapshots, and ApplyUnchoke tells the caller what a cut-off changes for a given state. The time
 * rules go through MoreThanAgo, and the cut-off and slot rules share the threshold
 * kLowBandwidthBps.
 */
#include "peer/choking.h"

#include "peer/bandwidth_meter.h"

namespace vesk {

bool ChokingRules::MoreThanAgo(int64_t then_ns, int64_t now_ns, uint64_t ms) {
  // A time at or after now is never long ago; this also keeps the unsigned subtraction from
  // wrapping. At a limit of 30,000 ms, exactly 30 s is still within it.
  if (now_ns <= then_ns) return false;
  const uint64_t elapsed = static_cast<uint64_t>(now_ns) - static_cast<uint64_t>(then_ns);
  // Compared in 128 bits so that a huge setting cannot wrap into a cut-off.
  return static_cast<unsigned __int128>(ms) * 1'000'000u < elapsed;
}

std::optional<ChokingDecision> ChokingRules::NoResponse(const ChokingInput& peer, int64_t now_ns,
                                                        uint64_t keep_alive_timeout_ms) {
  if (peer.state != PeerStateKind::Connected) return std::nullopt;
  if (!MoreThanAgo(peer.last_download_ns, now_ns, keep_alive_timeout_ms)) return std::nullopt;
  return ChokingDecision{peer.peer_id, PeerErrorCode::NoResponse, now_ns - peer.last_download_ns, 0.0};
}

std::optional<ChokingDecision> ChokingRules::LowBandwidth(const ChokingInput& peer) {
  if (peer.state != PeerStateKind::Connected) return std::nullopt;
  const double r = peer.response_rate_bps;
  // A rate of 0 means nothing was measured, not slowness, so such a peer is left to the silence
  // rule. The upper bound is about 1.75 Mbps.
  if (!(r > 0.0 && r < kLowBandwidthBps)) return std::nullopt;
  return ChokingDecision{peer.peer_id, PeerErrorCode::LowBandwidth, 0, r};
}

std::vector<ChokingDecision> ChokingRules::Decide(std::span<const ChokingInput> peers, int64_t now_ns,
                                                  uint64_t keep_alive_timeout_ms) {
  std::vector<ChokingDecision> decisions;
  // Marks the peers already decided on, so none gets two decisions and silence wins over slowness.
  std::vector<bool> cut(peers.size(), false);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (auto d = NoResponse(peers[i], now_ns, keep_alive_timeout_ms)) {
      decisions.push_back(std::move(*d));
      cut[i] = true;
    }
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (cut[i]) continue;
    if (auto d = LowBandwidth(peers[i])) decisions.push_back(std::move(*d));
  }
  return decisions;
}

UnchokeOutcome ChokingRules::ApplyUnchoke(PeerStateKind state, bool established) {
  switch (state) {
    case PeerStateKind::Connected:
      return {true, established};
    case PeerStateKind::Shutdown:
    case PeerStateKind::Closed:
      // The state still changes to Unchoked here, but no socket close is asked for.
      return {true, false};
    case PeerStateKind::Disconnected:
    case PeerStateKind::Unchoked:
      break;
  }
  return {false, false};
}

void ChokingRules::RecordRefusal(std::map<std::string, uint32_t>& refused, const std::string& peer_id,
                                 uint32_t code) {
  refused.emplace(peer_id, code);
}

std::string ChokingRules::LogText(const ChokingDecision& d) {
  if (d.code == PeerErrorCode::NoResponse) {
    return "\tUnchokeNoResponse - SetUnchoked : " + d.peer_id + " " + std::to_string(d.silent_ns);
  }
  return "\tUnchokeLowBandwidth - SetUnchoked : " + d.peer_id + " " + FormatRate(d.rate_bps);
}

std::optional<std::string> ChokingRules::SlotToFree(std::span<const SlotHolder> holders, int64_t now_ns,
                                                    uint64_t trial_ms) {
  const SlotHolder* chosen = nullptr;
  for (const SlotHolder& holder : holders) {
    // Unlike LowBandwidth, a rate of 0 qualifies here and ranks lowest. Of two holders at 0,
    // connected at 2 s and 5 s, the one from 2 s is chosen, even if a third answers at 900,000
    // bps.
    if (!MoreThanAgo(holder.since_ns, now_ns, trial_ms) || holder.response_rate_bps >= kLowBandwidthBps) continue;
    if (chosen == nullptr || holder.response_rate_bps < chosen->response_rate_bps ||
        (holder.response_rate_bps == chosen->response_rate_bps && holder.since_ns < chosen->since_ns)) {
      chosen = &holder;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return chosen->peer_id;
}

}  // namespace vesk
