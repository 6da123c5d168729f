// The engine library's peer port range. Each client id picks one of 20 bases (11000,
// 11050, ..., 11950) so that engines on one network tend to listen on different
// ports; listeners search from the base up to 11999. The same base seeds the local
// port table and the router port mapping, set up once per process before the first
// listener binds.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk {

inline constexpr uint16_t kPeerPortFirst = 11000;
inline constexpr uint16_t kPeerPortLast = 11999;
inline constexpr uint16_t kPeerPortStep = 50;
inline constexpr uint32_t kPeerPortBases = 20;

// 50 x k, where k is the sum of the client id's bytes taken as signed 8-bit values,
// read as an unsigned 32-bit number, modulo 20.
uint16_t PeerPortOffset(std::string_view client_id);
// 11000 + PeerPortOffset.
inline uint16_t PeerBasePort(std::string_view client_id) {
  return static_cast<uint16_t>(kPeerPortFirst + PeerPortOffset(client_id));
}

// The once-per-process set-up, whichever channel comes first: socket start-up, the
// listeners' range (base to 11999), the process's UPnP wrapper with the same base for
// its local port table, and one port-mapping pass. Later calls change nothing, whatever
// client id they pass. Answers the base port in force.
uint16_t PeerPortBase(std::string_view client_id);

}  // namespace vesk
