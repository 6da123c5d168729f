// The channels of one broadcast tree as a channel server lists them, and what the channel
// list makes of them: the list exchange (CHANNEL_LIST_REQ_EX answered by
// CHANNEL_LIST_RES_EX, or by the older CHANNEL_LIST_RES, on a fresh connection), the
// merge into one channel per vertical resolution that the host is shown, and the integer
// reader of the program API's JSON replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "channel/peer_list_thread.h"
#include "tree/peer.h"
#include "wex/socket.h"
#include "wire/channel_list_messages.h"

struct cJSON;

namespace qvl {

// What the exchange needs of the asking channel.
struct ChannelListAsk {
  CQVLPeer server;  // the channel server: addresses and port
  uint64_t chid = 0;
  uint64_t pchid = 0;
  uint64_t rchid = 0;
  uint32_t options = 0;
};

// One channel of the tree: its server, ids and video and audio settings.
struct ListedChannel {
  std::string ipv4;
  std::string ipv6;
  uint16_t port = 0;
  uint64_t chid = 0;
  uint64_t pchid = 0;
  uint64_t rchid = 0;
  ChannelSettings settings;
  bool operator==(const ListedChannel&) const = default;
};

// The most channels a reply may list; a longer reply is refused whole.
inline constexpr size_t kMaxListedChannels = 1024;

// The channels of a list reply, in the reply's order: an entry whose id came earlier is
// left out, and so is one with an address text that is not a numeric literal of its
// family, or with no address (either text may be empty). kResultInvalidLength for a reply
// over kMaxListedChannels.
uint32_t ChannelsOfList(const ChannelListResExBody& reply, std::vector<ListedChannel>& out);
// The same for the older reply: its IPv4 address (0 for none) becomes dotted text and its
// 32-bit ids are widened with a zero high half.
uint32_t ChannelsOfList(const ChannelListResBody& reply, std::vector<ListedChannel>& out);

// One exchange with the channel server. Every wait ends on its time-out or once
// `stopped(context)` answers non-zero. Answers 0 with the reply's channels in `out`, or
// the failed step's code with `out` left as it was: a reply that is not a channel list
// (kResultUnexpectedMessage), is malformed or ends early changes nothing.
uint32_t RequestChannelList(const ChannelListAsk& ask, ServerTimeouts timeouts, CWexSocketCancel stopped,
                            void* context, std::vector<ListedChannel>& out);

// At most one channel per vertical resolution: the server's channels from the last to the
// first, skipping a resolution already taken; `own` is placed before the first of them, in
// that walk, whose resolution is not above its own, and last when there is none.
std::vector<ListedChannel> MergeByVerticalResolution(const ListedChannel& own,
                                                     const std::vector<ListedChannel>& listed);

// An integer member of a program API reply: a number item gives its value truncated
// toward zero (from 2^53 on as near as the double holds it; from 2^63 to 2^64 the u64 of
// that value), a text item the decimal number at its start (the form that carries ids
// above 2^53 exactly). A number outside -2^63..2^64 and any other type are logged under
// `name` and give nothing.
std::optional<int64_t> GetJSONValueInt64(const cJSON* item, const char* name);

// Re-keys a listed channel from `old_id` to `new_id` (a multi-source broadcast whose first
// sub-channel was replaced). The handle table, which keeps the list, installs the change;
// until then it does nothing.
using ListedChannelChange = std::function<void(uint64_t old_id, uint64_t new_id)>;
void SetListedChannelChange(ListedChannelChange change);
void ChangeListedChannel(uint64_t old_id, uint64_t new_id);

}  // namespace qvl
