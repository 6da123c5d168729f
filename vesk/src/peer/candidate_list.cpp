#include "peer/candidate_list.h"

#include <arpa/inet.h>

#include <cmath>

#include "peer/peer_name_check.h"

namespace vesk {
namespace {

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
  if (!list.is_object()) list = nlohmann::json::object();
  auto found = list.find(id);
  if (found == list.end()) {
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
                                    const CandidateFilter& excluded, std::size_t cap) {
  if (!offered.is_object()) return 0;
  if (list.is_null()) list = nlohmann::json::object();
  if (!list.is_object()) return 0;
  std::size_t added = 0;
  for (auto it = offered.begin(); it != offered.end(); ++it) {
    if (list.size() >= cap) break;
    const std::string& id = it.key();
    if (!IsCandidateId(id) || (excluded && excluded(id)) || list.contains(id)) continue;
    list[id] = it.value();
    ++added;
  }
  return added;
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
  double value = 0;
  if (port->is_number_unsigned()) {
    value = static_cast<double>(port->get<uint64_t>());
  } else if (port->is_number_integer()) {
    value = static_cast<double>(port->get<int64_t>());
  } else {
    value = std::trunc(port->get<double>());
  }
  if (!(value >= 1 && value <= 65535)) return std::nullopt;
  address.port = static_cast<uint16_t>(value);
  return address;
}

}  // namespace vesk
