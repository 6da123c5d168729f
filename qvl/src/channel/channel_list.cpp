/*
 * Fetches a server's channel list, checks it and orders it against the caller's own channel.
 * RequestChannelList runs the exchange and hands either reply form to ChannelsOfList, where the
 * narrow form is widened first so that both pass the same checks. MergeByVerticalResolution works
 * on a list of that kind and does no input or output. Apart from these stand a reader for 64-bit
 * ids in JSON and a process-wide hook, guarded by its own lock, that is told when a listed
 * channel's id changes.
 */
#include "channel/channel_list.h"

#include <cJSON.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <variant>

#include "result_codes.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wire/message_dispatch.h"
#include "wire/peer_list.h"
#include "wire/qvl_string.h"

namespace qvl {

uint32_t ChannelsOfList(const ChannelListResExBody& reply, std::vector<ListedChannel>& out) {
  // Too long a reply is refused whole, not cut, and `out` keeps what it held.
  if (reply.entries.size() > kMaxListedChannels) {
    WEX_LOG_ERROR("error:too many channels(%zu)", reply.entries.size());
    return kResultInvalidLength;
  }
  std::vector<ListedChannel> channels;
  std::set<uint64_t> ids;
  for (const ChannelListEntryEx& entry : reply.entries) {
    const bool v4 = IsNumericAddress(entry.ipv4, 4);
    const bool v6 = IsNumericAddress(entry.ipv6, 6);
    // One valid address is required, and the other must be valid or empty. A good IPv4 text with
    // an empty IPv6 text passes; the same with a malformed IPv6 text is left out.
    if ((!v4 && !v6) || (!v4 && !entry.ipv4.empty()) || (!v6 && !entry.ipv6.empty())) {
      WEX_LOG_WARN("channel left out(%llu):address", static_cast<unsigned long long>(entry.chid));
      continue;
    }
    // The id is noted only after the address check, so an entry dropped for its address does not
    // block a later good one with the same id. Among good entries the first wins.
    if (!ids.insert(entry.chid).second) {
      WEX_LOG_WARN("channel left out(%llu):listed twice", static_cast<unsigned long long>(entry.chid));
      continue;
    }
    channels.push_back(
        ListedChannel{entry.ipv4, entry.ipv6, entry.port, entry.chid, entry.pchid, entry.rchid, entry.settings});
  }
  // Filled only at the end, so the caller sees the old list or the complete new one. If every
  // entry was left out, the answer is still 0, with an empty list.
  out = std::move(channels);
  return 0;
}

uint32_t ChannelsOfList(const ChannelListResBody& reply, std::vector<ListedChannel>& out) {
  // Checked here as well, before the entries are copied into the wider form.
  if (reply.entries.size() > kMaxListedChannels) {
    WEX_LOG_ERROR("error:too many channels(%zu)", reply.entries.size());
    return kResultInvalidLength;
  }
  ChannelListResExBody widened;
  for (const ChannelListEntry& entry : reply.entries) {
    ChannelListEntryEx wide;
    // An address of 0 names no server: the entry is left out as one without an address.
    if (entry.ipv4 != 0) wide.ipv4 = Ipv4Text(entry.ipv4);
    wide.port = entry.port;
    wide.chid = entry.chid;
    wide.pchid = entry.pchid;
    wide.rchid = entry.rchid;
    wide.settings = entry.settings;
    widened.entries.push_back(std::move(wide));
  }
  return ChannelsOfList(widened, out);
}

// The steps run in turn on the calling thread, and the first failure is returned as it is, with
// `out` untouched.
uint32_t RequestChannelList(const ChannelListAsk& ask, ServerTimeouts timeouts, CWexSocketCancel stopped,
                            void* context, std::vector<ListedChannel>& out) {
  WEX_LOG_INFO("ch(%lld,%lld,%lld),options=0x%08x", static_cast<long long>(ask.chid),
               static_cast<long long>(ask.pchid), static_cast<long long>(ask.rchid), ask.options);
  std::vector<uint8_t> request;
  uint32_t result =
      BuildMessage(QvlMsg::QVL_CHANNEL_LIST_REQ_EX, ask.chid, ChannelListReqExBody{ask.pchid, ask.rchid, ask.options},
                   request);
  if (result != 0) return result;
  ServerConnection server(ask.server, timeouts, stopped, context);
  if ((result = server.Connect()) != 0) return result;
  if ((result = server.Send(request, "QVL_CHANNEL_LIST_REQ")) != 0) return result;
  QVL_MSG_HEADER header;
  if ((result = server.ReceiveHeader({ask.chid, kProtocolVersion}, header)) != 0) return result;
  // Either reply form is accepted although the request is the extended one; any other code ends
  // the exchange before a body is read.
  if (header.code != QvlMsg::QVL_CHANNEL_LIST_RES && header.code != QvlMsg::QVL_CHANNEL_LIST_RES_EX) {
    WEX_LOG_ERROR("error:unexpected msg(0x%X,[0x%X/0x%X])", header.code, QvlMsg::QVL_CHANNEL_LIST_RES,
                  QvlMsg::QVL_CHANNEL_LIST_RES_EX);
    return kResultUnexpectedMessage;
  }
  DecodeResult decoded;
  if ((result = server.ReceiveReply(decoded)) != 0) return result;
  if (const auto* reply = std::get_if<ChannelListResExBody>(&decoded.message.body)) {
    WEX_LOG_INFO("numList=%zu", reply->entries.size());
    return ChannelsOfList(*reply, out);
  }
  if (const auto* reply = std::get_if<ChannelListResBody>(&decoded.message.body)) {
    WEX_LOG_INFO("numList=%zu", reply->entries.size());
    return ChannelsOfList(*reply, out);
  }
  // Reached when the header's code fitted but the decoded body is neither list form.
  return kResultUnexpectedMessage;
}

// Walks the list from its back, so a list in ascending order comes out descending. With own at 720
// and 360, 720, 1080 listed, the result is 1080, own, 360: own goes in ahead of the listed 720,
// which is then skipped as taken.
std::vector<ListedChannel> MergeByVerticalResolution(const ListedChannel& own,
                                                     const std::vector<ListedChannel>& listed) {
  std::vector<ListedChannel> merged;
  std::set<uint16_t> taken;
  bool placed = false;
  auto place = [&](const ListedChannel& channel) {
    merged.push_back(channel);
    taken.insert(channel.settings.resV);
  };
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    if (!placed && own.settings.resV >= it->settings.resV) {
      place(own);
      placed = true;
    }
    // When several listed channels share a resolution, the one nearest the end of the list is
    // kept.
    if (taken.count(it->settings.resV) == 0) place(*it);
  }
  // Own is lower than every listed channel, or the list is empty: it goes last, so the result
  // always holds it.
  if (!placed) place(own);
  return merged;
}

// Takes an id as a JSON number or as text. cJSON's valuedouble is exact only up to 2^53, so larger
// ids may arrive rounded as numbers.
std::optional<int64_t> GetJSONValueInt64(const cJSON* item, const char* name) {
  const char* shown = name == nullptr ? "" : name;
  if (cJSON_IsNumber(item)) {
    // Ids are unsigned 64-bit: a number from 2^63 on stands for the id with that bit
    // pattern. Beyond 2^64 (or below -2^63) no id is meant.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    const double value = std::trunc(item->valuedouble);
    // The step through uint64_t is needed because converting a double outside the signed range
    // directly is undefined. 2^63 becomes the smallest int64_t, and 2^64 - 2048 becomes -2048.
    if (value >= kTwoTo63 && value < kTwoTo64) return static_cast<int64_t>(static_cast<uint64_t>(value));
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(value >= -kTwoTo63 && value < kTwoTo63)) {
      WEX_LOG_ERROR("invalid number(%s)", shown);
      return std::nullopt;
    }
    return static_cast<int64_t>(value);
  }
  if (cJSON_IsString(item) && item->valuestring != nullptr) {
    std::string_view text(item->valuestring);
    const size_t first = text.find_first_not_of(" \t\n\v\f\r");
    // An empty or blank text counts as 0, not as a missing value.
    if (first == std::string_view::npos) return 0;
    return LeadingNumber(text.substr(first), std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  }
  // A null item ends up here as well, since cJSON's type tests answer false for it. The mask drops
  // the flag bits cJSON keeps above the type.
  WEX_LOG_ERROR("invalid type(%s,%d)", shown, item == nullptr ? 0 : item->type & 0xFF);
  return std::nullopt;
}

namespace {

std::mutex& ListedChannelChangeLock() {
  // Built on first use, so it is ready even for a call made while other statics are being
  // initialised.
  static std::mutex lock;
  return lock;
}

ListedChannelChange& ListedChannelChangeHook() {
  static ListedChannelChange change;
  return change;
}

}  // namespace

void SetListedChannelChange(ListedChannelChange change) {
  std::lock_guard hold(ListedChannelChangeLock());
  ListedChannelChangeHook() = std::move(change);
}

void ChangeListedChannel(uint64_t old_id, uint64_t new_id) {
  ListedChannelChange change;
  {
    std::lock_guard hold(ListedChannelChangeLock());
    // Copied under the lock and called without it, so the hook may itself call
    // SetListedChannelChange without a deadlock. In return, a hook just replaced can still be
    // running after the replacement returns.
    change = ListedChannelChangeHook();
  }
  WEX_LOG_INFO("start(%lld=>%lld)", static_cast<long long>(old_id), static_cast<long long>(new_id));
  if (change && old_id != new_id) change(old_id, new_id);
  WEX_LOG_INFO("end");
}

}  // namespace qvl
