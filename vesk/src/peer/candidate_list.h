// The candidate list of a channel's peer manager: peer id -> {"ip", "port"}, filled from
// the tracker's peer lists and from peer exchange, consumed by ConnectPeers. These are
// the list's pure operations; the manager holds the list under its candidate lock.
// Peers choose what they offer, so the list is capped and ids that could pass for an
// internal component never enter it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk {

// Most candidates one manager keeps, whatever the tracker and the peers offer.
inline constexpr std::size_t kMaxCandidates = 1000;

// 0 for null, the member count of an object, the element count of an array, else 1.
std::size_t CountCandidates(const nlohmann::json& list);

// Whether an offered id may not become a candidate (known, refused or our own).
using CandidateFilter = std::function<bool(std::string_view id)>;

// A tracker entry: a member for `id` with "ip" and "port" copied unchanged; a member the
// list already has keeps its values (keys it lacks are added). False when the id is not
// acceptable as a peer id or the list is full.
bool AddTrackerCandidate(nlohmann::json& list, const std::string& id, const nlohmann::json& ip,
                         const nlohmann::json& port, std::size_t cap = kMaxCandidates);

// The members of a peer-exchange list that are new: not excluded, acceptable as peer
// ids, not yet candidates; a candidate keeps its old value. The list becomes an object
// if it was null. Stops at `cap` members; answers how many were added.
std::size_t MergeExchangeCandidates(nlohmann::json& list, const nlohmann::json& offered,
                                    const CandidateFilter& excluded, std::size_t cap = kMaxCandidates);

// Where to dial a candidate.
struct CandidateAddress {
  std::string ip;
  uint16_t port = 0;
};
// "ip" a dotted IPv4 address and "port" a JSON number (unsigned, signed or floating)
// in 1..65535; nothing otherwise.
std::optional<CandidateAddress> ReadCandidate(const nlohmann::json& entry);

}  // namespace vesk
