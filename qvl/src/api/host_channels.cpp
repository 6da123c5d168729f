/*
 * Answers the overlay manager's questions about the host's channels by walking the handle table
 * and picking out the entries that are channels. The yes-or-no questions share one walk that takes
 * a test, while the list and the buffering total gather over walks of their own. To act on a
 * channel, the manager turns an id into a handle and passes work to be run under the table's
 * guard. Nothing is cached here, so an answer describes the table as it was during that walk.
 */
#include "api/host_channels.h"

namespace qvl {
namespace {

constexpr int32_t kRecentBufferingSeconds = 30;

}  // namespace

HandleTableChannels& HandleTableChannels::GetInstance() {
  // Held through a pointer that is not deleted, so no destructor runs at process exit while
  // another thread may still be using the object.
  static HandleTableChannels* instance = new HandleTableChannels(ChannelHandles::GetInstance());
  return *instance;
}

OwnChannelRecord RecordOf(CQVLChannel& channel) {
  OwnChannelRecord record;
  const CQVLPeer& server = channel.ServerEntry();
  // Cut to 64 characters at most; a shorter or empty address is copied whole, since position 0 is
  // valid in any string.
  record.ipv4 = server.ipv4.substr(0, 64);
  record.ipv6 = server.ipv6.substr(0, 64);
  record.port = server.port;
  record.chid = channel.GetChID();
  record.pchid = channel.GetPChID();
  record.rchid = channel.GetRChID();
  record.videoKbps = static_cast<uint16_t>(channel.VideoQuality());
  record.password = channel.Password().substr(0, 12);
  record.peerId = static_cast<uint64_t>(channel.SessionIdValue());
  return record;
}

std::vector<OwnChannelRecord> HandleTableChannels::MyChannels() {
  std::vector<OwnChannelRecord> records;
  handles_.ForEachListed([&](HandleTarget& target) {
    if (auto* channel = dynamic_cast<CQVLChannel*>(&target)) records.push_back(RecordOf(*channel));
  });
  return records;
}

bool HandleTableChannels::AnyListed(const std::function<bool(CQVLChannel&)>& test) {
  bool found = false;
  handles_.ForEachListed([&](HandleTarget& target) {
    auto* channel = dynamic_cast<CQVLChannel*>(&target);
    // The walk cannot be stopped from its callback, so `found` keeps the test from running on
    // further channels after the first match.
    if (!found && channel != nullptr) found = test(*channel);
  });
  return found;
}

bool HandleTableChannels::IsWatching(uint64_t chid) {
  return AnyListed([chid](CQVLChannel& channel) {
    if (channel.GetChID() == chid) return true;
    // A channel that has moved on still counts under the first id of its history: with history {5,
    // 9} and current id 9, asking for 5 gives true. The emptiness test must come first, as front()
    // on an empty vector is undefined.
    const std::vector<uint64_t> chain = channel.ChannelIdHistory();
    return !chain.empty() && chain.front() == chid;
  });
}

bool HandleTableChannels::HasSibling(uint64_t pchid) {
  return AnyListed([pchid](CQVLChannel& channel) { return channel.GetPChID() == pchid; });
}

bool HandleTableChannels::IsBroadcasting() {
  return AnyListed([](CQVLChannel& channel) {
    if (channel.HasCaster()) return true;
    CWexMutex* lock = channel.SubChannelLock();
    if (lock == nullptr) return false;
    // Held until the return, so the list is examined under its lock.
    MutexHold hold(*lock);
    return !channel.SubChannels().empty();
  });
}

uint32_t HandleTableChannels::RecentBuffering() {
  uint32_t total = 0;
  handles_.ForEachListed([&](HandleTarget& target) {
    if (auto* channel = dynamic_cast<CQVLChannel*>(&target)) {
      total += channel->Statistics().CountRecentBuffering(kRecentBufferingSeconds);
    }
  });
  return total;
}

QVL_CHANNEL_HANDLE HandleTableChannels::HandleOf(uint64_t chid) { return handles_.GetChannelHandle(chid, kIdNotGiven); }

bool HandleTableChannels::WithChannel(QVL_CHANNEL_HANDLE handle, const std::function<void(CQVLChannel&)>& work) {
  // True says that the work ran, not that it succeeded, since the work returns nothing; a target
  // that is not a channel gives false.
  return handles_.Guard(handle, false, [&](HandleTarget& target) {
    auto* channel = dynamic_cast<CQVLChannel*>(&target);
    if (channel == nullptr) return false;
    work(*channel);
    return true;
  });
}

}  // namespace qvl
