/*
 * Turns a snapshot of peers into the JSON list offered to one requester and decides from plain
 * timestamps whether a keep-alive is due, holding no state of its own.
 */
#include "peer/peer_exchange.h"

#include "peer/choking.h"
#include "peer/peer_message.h"

namespace vesk {

nlohmann::json BuildExchangeList(std::span<const ExchangePeer> peers, std::string_view requester_id) {
  nlohmann::json list = nlohmann::json::object();
  for (const ExchangePeer& peer : peers) {
    // Port 0 means that no listening port is known, so nobody could dial the peer from this list.
    if (!peer.established || peer.listening_port == 0 || peer.id == requester_id) continue;
    list[peer.id] = {{"ip", peer.address}, {"port", peer.listening_port}};
  }
  // Objects keep their members in name order, so the first members are the smallest ids.
  while (list.size() > kMaxExchangeCandidates) list.erase(std::prev(list.end()).key());
  return list;
}

bool ShouldSendKeepAlive(int64_t last_download_ns, int64_t now_ns, uint32_t interval_ms) {
  return ChokingRules::MoreThanAgo(last_download_ns, now_ns, interval_ms);
}

bool ShouldAnswerKeepAlive(int64_t last_upload_ns, int64_t now_ns, uint32_t interval_ms) {
  return ChokingRules::MoreThanAgo(last_upload_ns, now_ns, interval_ms);
}

}  // namespace vesk
