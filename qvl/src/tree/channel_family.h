// The channels of one family (one root channel: the same program at several qualities)
// as the overlay manager works on them: the query of a family from its channel server,
// and the two decisions made over a family, which member to relay as a farmed channel
// and which one to move the host's channel to. The decisions are pure walks over the
// family; the manager supplies the lookups and carries out what they choose.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "channel/channel_list.h"
#include "wex/socket.h"

namespace qvl {

// One channel the host watches, as both checks start from it.
struct OwnChannelRecord {
  std::u16string ipv4;  // the channel server's addresses and port
  std::u16string ipv6;
  uint16_t port = 0;
  uint64_t chid = kUnsetId;
  uint64_t pchid = kUnsetId;
  uint64_t rchid = kUnsetId;
  uint16_t videoKbps = 0;  // the channel's quality
  std::string password;    // at most 12 characters
  uint64_t peerId = kUnsetId;  // the id the channel server gave this viewer
};

// What the family query asks for.
inline constexpr uint32_t kFamilyForPeerFarm = 1;
inline constexpr uint32_t kFamilyForSwitching = 2;

// The family's channels from the record's channel server, in the server's order, with
// one CHANNEL_LIST_REQ_EX exchange on a connection of its own. `stopped(context)` ends
// every wait early. 0, or the failed step's code with `out` left as it was.
uint32_t GetList(const OwnChannelRecord& record, std::vector<ListedChannel>& out, uint32_t options,
                 CWexSocketCancel stopped = nullptr, void* context = nullptr);

// Peer farm: the lowest video rate of the family, where a rate of 0 counts only while
// no other rate has been seen.
uint16_t LowestQuality(const std::vector<ListedChannel>& family);

// Why a family member is not farmed; kFarm when it may be.
enum class FarmSkip { kFarm, kNotNecessary, kNowWatching, kMySibling, kAlready, kAlreadySameParent, kNotForMe };

// The lookups the farm's rules make, each under its owner's lock.
struct FarmLookups {
  std::function<bool(uint64_t chid)> watching;       // the host receives this channel
  std::function<bool(uint64_t pchid)> sibling;       // a host channel has this parent
  std::function<bool(uint64_t chid)> overlay;        // an overlay channel is this channel
  std::function<bool(uint64_t pchid)> overlayParent;  // an overlay channel has this parent
};

struct FarmRules {
  uint32_t listThreshold = 0;  // QVL_PEER_FARM_LIST_THRESHOLD
  int32_t modulus = 0;         // QVL_PEER_FARM_MODULUS
};

// The first rule that keeps `entry` from being farmed, in the rules' order.
FarmSkip CheckFarmEntry(const ListedChannel& entry, uint16_t lowest, size_t family_size, uint64_t own_peer_id,
                        const FarmRules& rules, const FarmLookups& lookups);

// Quality switching over one family. The walk goes up from the first member or down from
// the last; each member whose rate lies beyond `ownKbps` in that direction is a
// candidate. Going up, a candidate the download bandwidth cannot carry ends the walk.
// With fast shift, the target is the member one further when the previous switch went
// the same way (and there is one). `act(target)` answers whether to stop walking.
struct SwitchWalk {
  bool up = true;
  uint16_t ownKbps = 0;
  uint32_t downKbps = 0;  // measured download bandwidth
  bool fastShift = false;  // QVL_ADAPTIVE_STREAMING_FAST_SHIFT
  bool lastUp = true;      // direction of the previous switch check
};

enum class WalkEnd {
  kStopped,     // `act` stopped it
  kLackOfBw,    // going up, the bandwidth is below the next rate
  kExhausted,   // every member walked without stopping: no further quality that way
};

WalkEnd WalkFamily(const SwitchWalk& walk, const std::vector<ListedChannel>& family,
                   const std::function<bool(const ListedChannel& target)>& act);

}  // namespace qvl
