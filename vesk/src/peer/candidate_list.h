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
#include <utility>
#include <vector>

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

// Where to dial a candidate.
struct CandidateAddress {
  std::string ip;
  uint16_t port = 0;
};
// "ip" a dotted IPv4 address that names one host (not unspecified 0/8, multicast,
// reserved 240/4 or broadcast) and "port" a JSON number (unsigned, signed or floating)
// in 1024..65535; nothing otherwise. Peers choose what they offer: we dial no service
// port and no address that reaches many hosts.
std::optional<CandidateAddress> ReadCandidate(const nlohmann::json& entry);
bool IsLoopback(std::string_view ip);
// What the per-address cap counts: the host, or on loopback (where every engine of a
// host has its own port) the host and port.
std::string AddressKey(const CandidateAddress& address);

// Dial addresses ("ip:port") that failed, each barred until its back-off ends; the
// back-off doubles with each failure in a row, up to 32 times the base. Bounded: the
// oldest entries go first when it is full. Time comes in as steady nanoseconds.
class DialBackoff {
 public:
  static constexpr std::size_t kMaxEntries = 1000;
  void Failed(const CandidateAddress& address, int64_t now_ns, uint32_t base_ms);
  void Succeeded(const CandidateAddress& address);
  bool Barred(const CandidateAddress& address, int64_t now_ns) const;
  // Barred addresses with this address key (see AddressKey).
  std::size_t BarredAt(std::string_view address_key, int64_t now_ns) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;  // AddressKey
    uint32_t failures = 0;
    int64_t until_ns = 0;
  };
  std::vector<std::pair<std::string, Entry>> entries_;  // "ip:port" -> entry, oldest first
};

// What one peer-exchange answer may add.
struct ExchangeRules {
  std::size_t per_source = 8;       // new candidates from one answer at most
  std::size_t per_address = 4;      // candidates (listed or barred) at one address key at most
  bool source_on_loopback = false;  // loopback candidates come only from a peer on this host
  const DialBackoff* backoff = nullptr;
  int64_t now_ns = 0;
};

// The members of a peer-exchange list that are new: not excluded, acceptable as peer
// ids, not yet candidates, dialable (ReadCandidate), within the rules; a candidate keeps
// its old value. The list becomes an object if it was null. Stops at `cap` members;
// answers how many were added.
std::size_t MergeExchangeCandidates(nlohmann::json& list, const nlohmann::json& offered,
                                    const CandidateFilter& excluded, const ExchangeRules& rules = {},
                                    std::size_t cap = kMaxCandidates);

}  // namespace vesk
