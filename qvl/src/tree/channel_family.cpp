/*
 * Asks a channel server for the channels of one family and makes the choices over the returned
 * list. The query copies one host channel's record into a single request. The farm check tests one
 * member at a time against the family's lowest rate and the caller's lookups, while the switch
 * walk scans the list in one direction and hands targets to a callback. Nothing is kept between
 * calls.
 */
#include "tree/channel_family.h"

#include <algorithm>

#include "settings/socket_timeouts.h"
#include "wex/file_log.h"

namespace qvl {

uint32_t GetList(const OwnChannelRecord& record, std::vector<ListedChannel>& out, uint32_t options,
                 CWexSocketCancel stopped, void* context) {
  WEX_LOG_INFO("start");
  ChannelListAsk ask;
  ask.server.ipv4 = record.ipv4;
  ask.server.ipv6 = record.ipv6;
  ask.server.port = record.port;
  ask.server.channelId = record.chid;
  ask.chid = record.chid;
  ask.pchid = record.pchid;
  ask.rchid = record.rchid;
  ask.options = options;
  // The socket's usual time-outs: the exchange is one request and one reply.
  const ServerTimeouts timeouts{3500, 5000, kSocketTimeoutMs};
  const uint32_t result = RequestChannelList(ask, timeouts, stopped, context, out);
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

uint16_t LowestQuality(const std::vector<ListedChannel>& family) {
  uint16_t lowest = 0;
  for (const ListedChannel& entry : family) {
    // Rates 0, 800, 500 give 500; an empty family gives 0, which turns off the rate rule of
    // CheckFarmEntry.
    lowest = lowest == 0 ? entry.settings.qV : std::min(lowest, entry.settings.qV);
  }
  return lowest;
}

FarmSkip CheckFarmEntry(const ListedChannel& entry, uint16_t lowest, size_t family_size, uint64_t own_peer_id,
                        const FarmRules& rules, const FarmLookups& lookups) {
  const bool has_parent = entry.pchid != kUnsetId;
  if (lowest >= 1 && entry.settings.qV > lowest) return FarmSkip::kNotNecessary;
  if (lookups.watching(entry.chid)) return FarmSkip::kNowWatching;
  if (has_parent && lookups.sibling(entry.pchid)) return FarmSkip::kMySibling;
  if (lookups.overlay(entry.chid)) return FarmSkip::kAlready;
  if (has_parent && lookups.overlayParent(entry.pchid)) return FarmSkip::kAlreadySameParent;
  if (family_size < rules.listThreshold && rules.modulus > 0) {
    // Small families are spread over the viewers: each farms the members of its residue.
    const int64_t m = rules.modulus;
    // With modulus 3 and own id 7 the residue is 1, so channel 10 passes and channel 11 is
    // skipped. The positive modulus also rules out a division by zero.
    if (static_cast<int64_t>(entry.chid) % m != static_cast<int64_t>(own_peer_id) % m) return FarmSkip::kNotForMe;
  }
  return FarmSkip::kFarm;
}

namespace {

void LogEntry(const ListedChannel& entry) {
  WEX_LOG_INFO("ch=%lld(%lld/%lld)@[%s(%s)]:%d,%d", static_cast<long long>(entry.chid),
               static_cast<long long>(entry.pchid), static_cast<long long>(entry.rchid), entry.ipv4.c_str(),
               entry.ipv6.c_str(), entry.port, entry.settings.qV);
}

}  // namespace

WalkEnd WalkFamily(const SwitchWalk& walk, const std::vector<ListedChannel>& family,
                   const std::function<bool(const ListedChannel& target)>& act) {
  const size_t count = family.size();
  for (size_t step = 0; step < count; ++step) {
    const size_t at = walk.up ? step : count - 1 - step;
    const ListedChannel& entry = family[at];
    LogEntry(entry);
    const bool candidate = walk.up ? entry.settings.qV > walk.ownKbps : entry.settings.qV < walk.ownKbps;
    if (!candidate) continue;
    if (walk.up && walk.downKbps < entry.settings.qV) {
      WEX_LOG_INFO("lack of bw(%d,%d)", static_cast<int>(walk.downKbps), entry.settings.qV);
      return WalkEnd::kLackOfBw;
    }
    size_t target = at;
    // With rates 300, 500, 800, 1200 and an own rate of 500, the first candidate is 800 and a
    // repeated move up targets 1200. At the end of the list the candidate itself stays the target.
    if (walk.fastShift && walk.up && walk.lastUp && at + 1 < count) target = at + 1;
    if (walk.fastShift && !walk.up && !walk.lastUp && at > 0) target = at - 1;
    // A false answer moves on to the next candidate, so a failed switch is followed by a try
    // further along.
    if (act(family[target])) return WalkEnd::kStopped;
  }
  return WalkEnd::kExhausted;
}

}  // namespace qvl
