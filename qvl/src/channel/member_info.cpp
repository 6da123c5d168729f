/*
 * Keeps one peer's description up to date, either from the channel's own figures or from a
 * received copy. The version ties the two together: SelfUpdate raises it on the sending side, and
 * MergeReceived accepts only a higher one on the receiving side. Update copies the figures and
 * stamps the local time, while ToString supplies the text for logs.
 */
#include "channel/member_info.h"

#include <cstdio>

#include "channel/media_queue.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

// Address texts are numeric literals; anything else shows as '?'.
std::string Narrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

// The tick is taken in the body, once the clock is in place, so a new record starts with an age of
// zero.
CQVLMemberInfo::CQVLMemberInfo(MemberPeer peer_part, wex::SteadyClock clock)
    : peer(std::move(peer_part)), clock_(std::move(clock)) {
  update_tick = Tick();
}

// Milliseconds of the steady clock: 64 bits, so ages stay right past the 49.7 days after
// which a 32-bit tick wraps.
uint64_t CQVLMemberInfo::Tick() const { return static_cast<uint64_t>(clock_() / 1'000'000); }

// The tick comes from this object's clock, not from the source, so it tells when the figures were
// taken over here.
void CQVLMemberInfo::Update(const CQVLMemberInfo& source) {
  attribute = source.attribute;
  version = source.version;
  bandwidth = source.bandwidth;
  members = source.members;
  time_to_live = source.time_to_live;
  buffer_map_first = source.buffer_map_first;
  buffer_map_last = source.buffer_map_last;
  depth = source.depth;
  isp_index = source.isp_index;
  update_tick = Tick();
  ++update_count;
}

// With version 7 filed, another 7 or a late 6 is refused and changes nothing, while 8 replaces the
// figures. The same description arriving by two routes is therefore counted once.
bool CQVLMemberInfo::MergeReceived(const CQVLMemberInfo& received) {
  if (received.version <= version) return false;
  Update(received);
  return true;
}

void CQVLMemberInfo::SelfUpdate(const SelfSource& source) {
  if (source.stopped) {
    WEX_LOG_INFO("already stopped");
    return;
  }
  if (peer.ipv4 != source.ipv4) peer.ipv4 = source.ipv4;
  if (peer.ipv6 != source.ipv6) peer.ipv6 = source.ipv6;
  peer.session_id = source.session_id;
  peer.port = source.port;
  attribute = source.attribute;
  // Without this step receivers would take the refreshed figures for ones they already have and
  // refuse them.
  ++version;
  bandwidth = source.upload_bandwidth;
  members = source.members;
  time_to_live = source.time_to_live;
  if (source.queue != nullptr) {
    int64_t sequence = 0;
    // Each position changes only when the queue answers 0; otherwise the value of the previous
    // refresh stays.
    if (source.queue->GetFirstSeq(&sequence) == 0) buffer_map_first = sequence;
    if (source.queue->GetFinalSeq(&sequence) == 0) buffer_map_last = sequence;
  }
  depth = source.depth;
  if (source.isp_index) isp_index = *source.isp_index;
  std::string text = ToString();
  WEX_LOG_INFO("self_update[%s,(%u,%u)]bw=%u,members=%u,bm=[%lld,%lld],depth=%u,isp=%u", text.c_str(), version,
               time_to_live, bandwidth, members, static_cast<long long>(buffer_map_first),
               static_cast<long long>(buffer_map_last), depth, isp_index);
}

// The lock covers both the forming and the copying out, so concurrent callers cannot see a
// half-written text. Anything beyond 255 characters is cut by snprintf.
std::string CQVLMemberInfo::ToString() {
  std::lock_guard<std::mutex> hold(text_lock_);
  if (text_.empty()) {
    char line[256];
    std::snprintf(line, sizeof(line), "%lld@[%s(%s)]:%u", static_cast<long long>(peer.session_id), Narrow(peer.ipv4).c_str(),
                  Narrow(peer.ipv6).c_str(), static_cast<unsigned>(peer.port));
    text_ = line;
  }
  return text_;
}

}  // namespace qvl
