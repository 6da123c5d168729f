#include "peer/peer_name_check.h"

#include <array>

namespace vesk {
namespace {

constexpr std::array<std::string_view, 9> kInternalNames = {
    "Config Server", "Tracker", "Log Server", "FennLive Server", "Yarro Server",
    "Vasp",          "Cache Manager", "Scheduler", "Main",
};

bool IsIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

bool IsInternalEndpointName(std::string_view name) {
  for (std::string_view internal : kInternalNames) {
    if (internal == name) return true;
  }
  return false;
}

bool IsAcceptablePeerId(std::string_view id, std::span<const std::string_view> channel_ids) {
  if (id.empty() || id.size() > kMaxPeerIdLength) return false;
  for (char c : id) {
    if (!IsIdCharacter(c)) return false;
  }
  // The internal names hold blanks or are plain words; the word ones pass the
  // character test, so they are refused by name.
  if (IsInternalEndpointName(id)) return false;
  for (std::string_view channel : channel_ids) {
    if (channel == id) return false;
  }
  return true;
}

}  // namespace vesk
