/*
 * Decides which peer addresses may enter the JSON candidate list and which are held back after
 * failed dials. Tracker entries go in with little more than an id check, while exchanged ones must
 * also parse through ReadCandidate and fit the limits per answer and per address. AddressKey
 * defines what counts as one address for those limits, and DialBackoff files its entries under the
 * same key so that barred addresses use up the same allowance. Nothing here locks, so the caller
 * has to serialise access to the list and the back-off.
 */
#include "peer/candidate_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "peer/peer_name_check.h"

namespace vesk {
namespace {

// Ports below it are services'; no engine listens there.
constexpr double kLowestDialPort = 1024;

bool IsCandidateId(std::string_view id) { return IsAcceptablePeerId(id, {}); }

}  // namespace

std::size_t CountCandidates(const nlohmann::json& list) {
  if (list.is_null()) return 0;
  if (list.is_object() || list.is_array()) return list.size();
  return 1;
}

bool AddTrackerCandidate(nlohmann::json& list, const std::string& id, const nlohmann::json& ip,
                         const nlohmann::json& port, std::size_t cap) {
  if (!IsCandidateId(id)) return false;
  // Whatever else the list held, be it null, an array or a plain value, is replaced by an empty
  // object. MergeExchangeCandidates does this for null only.
  if (!list.is_object()) list = nlohmann::json::object();
  auto found = list.find(id);
  if (found == list.end()) {
    // The cap stops new ids only; a known id can still gain a missing key when the list is full.
    if (list.size() >= cap) return false;
    list[id] = {{"ip", ip}, {"port", port}};
    return true;
  }
  if (!found->is_object()) return false;
  if (!found->contains("ip")) (*found)["ip"] = ip;
  if (!found->contains("port")) (*found)["port"] = port;
  return true;
}

std::size_t MergeExchangeCandidates(nlohmann::json& list, const nlohmann::json& offered,
                                    const CandidateFilter& excluded, const ExchangeRules& rules, std::size_t cap) {
  if (!offered.is_object()) return 0;
  if (list.is_null()) list = nlohmann::json::object();
  if (!list.is_object()) return 0;
  // Counts the listed candidates per address key before any are added; entries that ReadCandidate
  // rejects count nowhere.
  std::unordered_map<std::string, std::size_t> at_address;
  for (const auto& entry : list) {
    if (auto address = ReadCandidate(entry)) ++at_address[AddressKey(*address)];
  }
  std::size_t added = 0;
  for (auto it = offered.begin(); it != offered.end(); ++it) {
    if (list.size() >= cap || added >= rules.per_source) break;
    const std::string& id = it.key();
    if (!IsCandidateId(id) || (excluded && excluded(id)) || list.contains(id)) continue;
    auto address = ReadCandidate(it.value());
    if (!address || (IsLoopback(address->ip) && !rules.source_on_loopback)) continue;
    if (rules.backoff != nullptr && rules.backoff->Barred(*address, rules.now_ns)) continue;
    const std::string key = AddressKey(*address);
    std::size_t& listed = at_address[key];
    const std::size_t barred = rules.backoff != nullptr ? rules.backoff->BarredAt(key, rules.now_ns) : 0;
    // Barred addresses take up room as well: with a limit of 4, two listed and two barred at one
    // host leave no place for a fifth port there.
    if (listed + barred >= rules.per_address) continue;
    ++listed;
    // Stores the parsed values, not the offered JSON, so extra keys are dropped and a port of
    // 5000.7 becomes 5000.
    list[id] = {{"ip", address->ip}, {"port", address->port}};
    ++added;
  }
  return added;
}

bool IsLoopback(std::string_view ip) {
  in_addr parsed{};
  if (inet_pton(AF_INET, std::string(ip).c_str(), &parsed) != 1) return false;
  return (ntohl(parsed.s_addr) >> 24) == 127;
}

std::string AddressKey(const CandidateAddress& address) {
  return IsLoopback(address.ip) ? address.ip + ":" + std::to_string(address.port) : address.ip;
}

namespace {
std::string DialText(const CandidateAddress& address) { return address.ip + ":" + std::to_string(address.port); }
}  // namespace

void DialBackoff::Failed(const CandidateAddress& address, int64_t now_ns, uint32_t base_ms) {
  const std::string dial = DialText(address);
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == dial; });
  Entry entry{AddressKey(address), 0, 0};
  if (found != entries_.end()) {
    // The entry is moved out before the erase invalidates it and goes back in at the end, which
    // keeps the vector ordered by latest failure and makes begin() the right one to evict.
    entry = std::move(found->second);
    entries_.erase(found);
  } else if (entries_.size() >= kMaxEntries) {
    entries_.erase(entries_.begin());
  }
  // The ceiling of 6 bounds the shift below. With a base of 1000 ms the waits are 1, 2, 4, 8, 16
  // and then 32 s for each further failure.
  entry.failures = std::min<uint32_t>(entry.failures + 1, 6);
  entry.until_ns = now_ns + int64_t{base_ms} * 1'000'000 * (int64_t{1} << (entry.failures - 1));
  entries_.emplace_back(dial, std::move(entry));
}

void DialBackoff::Succeeded(const CandidateAddress& address) {
  const std::string dial = DialText(address);
  // Removing the entry also forgets its failure count, so the next failure starts again at the
  // base wait.
  std::erase_if(entries_, [&](const auto& e) { return e.first == dial; });
}

// An expired entry no longer bars but stays with its count, so another failure after the wait
// still doubles it.
bool DialBackoff::Barred(const CandidateAddress& address, int64_t now_ns) const {
  const std::string dial = DialText(address);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.first == dial && now_ns < e.second.until_ns; });
}

std::size_t DialBackoff::BarredAt(std::string_view address_key, int64_t now_ns) const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
    return e.second.key == address_key && now_ns < e.second.until_ns;
  }));
}

std::optional<CandidateAddress> ReadCandidate(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto ip = entry.find("ip");
  auto port = entry.find("port");
  if (ip == entry.end() || port == entry.end() || !ip->is_string() || !port->is_number()) return std::nullopt;
  CandidateAddress address;
  address.ip = ip->get<std::string>();
  in_addr parsed{};
  if (inet_pton(AF_INET, address.ip.c_str(), &parsed) != 1) return std::nullopt;
  const uint32_t first = ntohl(parsed.s_addr) >> 24;
  // 0/8 "this network", 224/4 multicast, 240/4 reserved with 255.255.255.255 broadcast.
  if (first == 0 || first >= 224) return std::nullopt;
  double value = 0;
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and
  // reading a large one as int64_t would change it.
  if (port->is_number_unsigned()) {
    value = static_cast<double>(port->get<uint64_t>());
  } else if (port->is_number_integer()) {
    value = static_cast<double>(port->get<int64_t>());
  } else {
    value = std::trunc(port->get<double>());
  }
  // Written as a negated range so that a NaN is refused, and placed before the cast because
  // converting an out-of-range double to uint16_t is undefined.
  if (!(value >= kLowestDialPort && value <= 65535)) return std::nullopt;
  address.port = static_cast<uint16_t>(value);
  return address;
}

}  // namespace vesk
