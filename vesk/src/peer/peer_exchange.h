// Peer exchange and keep-alive decisions, free of sockets and locks: the list an engine
// offers in answer to PXREQ, and when an ALIVE goes out or is answered. The peer manager
// takes the peer snapshots under its maps lock and sends what these decide.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk {

// One peer of the peers-by-id map as the exchange list sees it.
struct ExchangePeer {
  std::string id;
  bool established = false;
  uint16_t listening_port = 0;
  std::string address;  // remote address text without the port
};

// {id: {"ip", "port"}} of the established peers with a listening port, without the
// requester; at most kMaxExchangeCandidates members (in ascending id order).
nlohmann::json BuildExchangeList(std::span<const ExchangePeer> peers, std::string_view requester_id);

// Keep-alive timing on a steady clock in nanoseconds: a time is more than `interval_ms`
// ago when interval_ms x 10^6 is strictly below the nanoseconds since it.
// An established peer we heard nothing from for the interval is sent ALIVE.
bool ShouldSendKeepAlive(int64_t last_download_ns, int64_t now_ns, uint32_t interval_ms);
// A received ALIVE is answered when we sent the peer nothing for the interval.
bool ShouldAnswerKeepAlive(int64_t last_upload_ns, int64_t now_ns, uint32_t interval_ms);

}  // namespace vesk
