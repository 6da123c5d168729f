#include "peer/peer_manager_config.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace vesk {
namespace {

bool TakeNumber(const nlohmann::json& object, const char* name, LiveU32& out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return false;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > std::numeric_limits<uint32_t>::max()) return false;
    out.store(static_cast<uint32_t>(v));
    return true;
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
    out.store(static_cast<uint32_t>(v));
    return true;
  }
  const double v = it->get<double>();
  if (!(v >= 0 && v <= std::numeric_limits<uint32_t>::max()) || std::trunc(v) != v) return false;
  out.store(static_cast<uint32_t>(v));
  return true;
}

bool TakeFlag(const nlohmann::json& object, const char* name, std::atomic<bool>& out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_boolean()) return false;
  out.store(it->get<bool>());
  return true;
}

}  // namespace

void PeerManagerConfig::SetVodDefaults() {
  peer.connect_retry_interval = 10;
  peer.connect_retry_max_count = 3;
  peer.send_retry_interval = 10;
  peer.send_retry_max_count = 3;
}

int ApplyPeerManagerSettings(const nlohmann::json& object, PeerManagerConfig& config) {
  if (!object.is_object()) return 0;
  int taken = 0;
  if (auto peer = object.find("peer"); peer != object.end() && peer->is_object()) {
    taken += TakeNumber(*peer, "connect_retry_interval", config.peer.connect_retry_interval);
    taken += TakeNumber(*peer, "connect_retry_max_count", config.peer.connect_retry_max_count);
    taken += TakeNumber(*peer, "send_retry_interval", config.peer.send_retry_interval);
    taken += TakeNumber(*peer, "send_retry_max_count", config.peer.send_retry_max_count);
  }
  taken += TakeNumber(object, "max_connection", config.max_connection);
  taken += TakeNumber(object, "min_candidates", config.min_candidates);
  taken += TakeNumber(object, "monitoring_interval", config.monitoring_interval);
  taken += TakeNumber(object, "keep_alive_interval", config.keep_alive_interval);
  taken += TakeNumber(object, "register_peer_retry_interval", config.register_peer_retry_interval);
  taken += TakeNumber(object, "keep_alive_timeout", config.keep_alive_timeout);
  taken += TakeFlag(object, "refuse_unchoked_peer", config.refuse_unchoked_peer);
  taken += TakeFlag(object, "forgive_unchoked_peer", config.forgive_unchoked_peer);
  return taken;
}

}  // namespace vesk
