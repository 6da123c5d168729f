// A multi-source broadcast: a parent channel without a caster of its own whose
// sub-channels each broadcast one source (in one or more rows), spread over a list of
// servers. A sub-channel that quits abnormally is restored at its position with the
// numbering continued; the host hears of the broadcast in the parent's name.
#include <algorithm>
#include <chrono>
#include <thread>

#include "channel/caster.h"
#include "channel/channel.h"
#include "channel/channel_list.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wire/channel_info_block.h"

namespace qvl {
namespace {

// Each try is one RestoreSubChannel call, which itself starts a broadcast on at most two servers,
// so an abnormal quit leads to at most 2 * 2 = 4 starts.
constexpr int kRestoreTries = 2;
// How many positions, counted from 0, are looked at for another server to restore on.
constexpr size_t kRestorePositions = 32;

// The tokens of a "|"-separated list up to the first empty one.
std::vector<std::u16string> SplitServers(const std::u16string& list, const char* what) {
  // "a|b||c" gives a and b, and an empty list gives nothing, which the caller must be ready for.
  std::vector<std::u16string> out;
  size_t at = 0;
  // After a trailing bar `at` equals the size; substr allows that and returns the empty token that
  // ends the loop.
  while (at <= list.size()) {
    size_t bar = list.find(u'|', at);
    std::u16string token = list.substr(at, bar == std::u16string::npos ? std::u16string::npos : bar - at);
    if (token.empty()) break;
    WEX_LOG_INFO("%s=%s", what, WideToUTF8(token).c_str());
    out.push_back(std::move(token));
    if (bar == std::u16string::npos) break;
    at = bar + 1;
  }
  return out;
}

// A deep copy of a channel's record, media types included, for a restore.
struct RecordCopy {
  QVL_CHANNEL_INFO record{};
  // Frees the media types the record points to, so a record filled by plain assignment must have
  // its borrowed pointer cleared and its types copied before this runs.
  ~RecordCopy() { wire::FreeMediaTypes(record); }
};

}  // namespace

// Null means no sub-channel list, a position past the end, or a position emptied by a retirement.
// The list keeps ownership, and the pointer is used after the lock is released.
CQVLChannel* CQVLChannel::SubChannelAt(size_t position) {
  if (!subChannelLock_) return nullptr;
  MutexHold hold(*subChannelLock_);
  return position < subChannels_.size() ? subChannels_[position].get() : nullptr;
}

// Opens one sub-channel per source in each row and appends it, so with no null record the position
// is row * count + source: with 3 sources, row 1 and source 2 give position 5. The first failure
// to open stops the whole broadcast. Otherwise the return value is the result of copying the first
// record.
uint32_t CQVLChannel::MultiStartCastEx(const std::u16string& ipv4_list, const std::u16string& ipv6_list, uint16_t port,
                                       uint64_t root_chid, QVL_CHANNEL_INFO** infos, int32_t count,
                                       const char* password, void* context, QVL_CHANNEL_CALLBACK callback,
                                       const char* streamers) {
  WEX_LOG_INFO("start:#_of_cast=%d", count);
  if (infos == nullptr || count < 1 || !subChannelLock_) {
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  std::vector<std::u16string> v4 = SplitServers(ipv4_list, "server ip");
  // The default server guarantees at least one entry, which v4[0] and the modulo by `servers`
  // below depend on.
  if (v4.empty()) v4.push_back(settings_->GetRedirServerName());
  std::vector<std::u16string> v6 = SplitServers(ipv6_list, "server ipv6");
  const size_t servers = std::max(v4.size(), v6.size());
  // The lists are paired by index and the shorter is padded with empty addresses: three IPv4 and
  // one IPv6 give three servers, the last two without IPv6.
  v4.resize(servers);
  v6.resize(servers);

  // A null callback or context keeps the one already set, so either can be replaced alone.
  if (context != nullptr || callback != nullptr) {
    SetHostCallback(callback != nullptr ? callback : HostCallback(),
                    context != nullptr ? context : HostCallbackContext());
  }
  castCount_ = count;
  // Leaves caster_ null, by which adding and replacing a sub-channel recognise a parent that takes
  // over the id of its first sub-channel.
  ReleaseCaster();

  if (root_chid == kUnsetId) {
    // A failed request is only logged. The root id then stays unset, and a sub-channel whose
    // options want one asks for it again in StartCast.
    if (uint32_t result = GetRootChannelID(v4[0], v6[0], port); result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:get root channel id", result);
    }
  } else {
    rootChannelId_.store(root_chid);
  }

  uint32_t result = 0;
  // The option bits are set in the caller's own record, before it is copied here and before the
  // first source is started from it.
  if (QVL_CHANNEL_INFO* first = infos[0]; first != nullptr) {
    if ((settings_->GetP2PMode() & kP2PModeCasterBropt) != 0) first->bropt |= kBroptFromP2pMode;
    if (streamers != nullptr) SetExtensionData(streamers);
    if (!ExtensionData().empty()) first->bropt |= kBroptStreamerList;
    result = info_.CopyChannelInfo(first);
  }
  SetPassword(password != nullptr ? password : "");
  // A parameter of 0 or less still gives one row.
  if ((Bropt() & kBroptMultiSourceRows) != 0) rowCount_ = std::max(1, params_->Get(SysParam::QVL_MULTI_SOURCE_NUM));

  const std::string streamer_list = ExtensionData();
  size_t made = 0;
  for (int32_t row = 0; row < rowCount_; ++row) {
    for (int32_t source = 0; source < count; ++source) {
      QVL_CHANNEL_INFO* info = infos[source];
      if (info == nullptr) continue;
      auto sub = std::make_unique<CQVLChannel>(true, Environment{settings_, params_, clock_});
      // Set before StartCast, which then finds a root id and does not request one for each
      // sub-channel.
      sub->rootChannelId_.store(rootChannelId_.load());
      // Servers are taken in turn by the number of sub-channels opened so far: with two servers,
      // four sub-channels use 0, 1, 0, 1. Null records do not use up a turn.
      const size_t server = made % servers;
      // The parent passes itself as the context, so the sub-channel's events arrive in
      // cb_sub_channel_br with a plain pointer to this channel.
      const uint32_t opened = sub->StartCast(v4[server], v6[server], port, info, password, this, cb_sub_channel_br,
                                             streamer_list.empty() ? nullptr : streamer_list.c_str());
      if (opened != 0) {
        WEX_LOG_ERROR("error[0x%08X]:can't open sub channel(%d)", opened, source);
        // The failed sub-channel was never added, so StopCast would not reach it; it is destroyed
        // here first.
        sub.reset();
        StopCast();
        return opened;
      }
      AddMultiChannel(std::move(sub));
      ++made;
    }
  }
  WEX_LOG_INFO("end");
  return result;
}

// The first sub-channel added to a parent without a caster lends it its channel id. The caller
// must have checked that subChannelLock_ exists.
void CQVLChannel::AddMultiChannel(std::unique_ptr<CQVLChannel> sub) {
  MutexHold hold(*subChannelLock_);
  if (caster_ == nullptr && subChannels_.empty()) {
    channelId_.store(sub->GetChID());
    WEX_LOG_INFO("broadcast chid=%lld", static_cast<long long>(channelId_.load()));
  }
  subChannels_.push_back(std::move(sub));
}

// The entry is emptied but not erased, because the positions of the others identify their source
// and are reported to the host. The channel moves to the retired list instead of being destroyed,
// since the call can come from one of its own events. An invalid or already empty position changes
// nothing.
void CQVLChannel::RetireMultiChannel(int32_t position) {
  MutexHold hold(*subChannelLock_);
  if (position < 0 || static_cast<size_t>(position) >= subChannels_.size()) return;
  auto& entry = subChannels_[static_cast<size_t>(position)];
  if (entry) retiredSubChannels_.push_back(std::move(entry));
  entry.reset();
}

// Puts a started sub-channel at a position, in a fixed order: the numbering is carried over, the
// entry is swapped under the lock, the old channel is stopped with the lock released, and the
// parent's id is updated last.
void CQVLChannel::ReplaceMultiChannel(uint32_t position, std::unique_ptr<CQVLChannel> sub) {
  uint64_t new_chid = kUnsetId;
  CQVLChannel* replaced = nullptr;  // still broadcasting: stopped below
  {
    MutexHold hold(*subChannelLock_);
    const size_t c = subChannels_.size();
    // With no such position the replacement is not adopted and is destroyed on return. Past this
    // test `c` is above 0, as the modulo below needs.
    if (position >= c) return;
    // The replacement numbers its units after the highest sequence given out for this
    // source in any row.
    uint64_t highest = 0;
    for (int32_t r = 0; r < std::max(1, rowCount_); ++r) {
      // The same source lies castCount_ entries further on in each row, wrapping at the end. With
      // 3 sources in 2 rows, position 4 visits 4 and then 7 % 6 = 1. Row 0 is the position itself,
      // so the caster being replaced counts too.
      const size_t at = (position + static_cast<size_t>(r) * static_cast<size_t>(std::max(1, castCount_))) % c;
      if (CQVLChannel* other = subChannels_[at].get(); other != nullptr && other->caster_ != nullptr) {
        highest = std::max(highest, other->caster_.load()->LastSeq());
      }
    }
    // If the highest number found is 500, the new caster gets 500 as its last; with no caster left
    // for the source it gets 0.
    if (CQVLCaster* caster = sub->caster_) caster->SetLastSeq(highest);
    new_chid = sub->GetChID();
    auto& entry = subChannels_[position];
    if (entry) {
      // The plain pointer stays valid after the move below, which only changes the owner from one
      // list to the other.
      if (!entry->stopped()) replaced = entry.get();
      retiredSubChannels_.push_back(std::move(entry));
    }
    entry = std::move(sub);
  }
  // Two sub-channels must not broadcast one source; a retired one that still runs is
  // deleted only once stopped, and only by a restore, which this one is part of.
  if (replaced != nullptr) replaced->StopCast();
  if (caster_ == nullptr && position == 0) {
    // The channel list keys the parent by its first sub-channel's id, which the parent
    // keeps as its own.
    ChangeListedChannel(channelId_.load(), new_chid);
    // Overwritten only now, as the call above still needed the old id to find the list entry.
    channelId_.store(new_chid);
    WEX_LOG_INFO("broadcast chid=%lld", static_cast<long long>(new_chid));
  }
}

// Deletes the retired sub-channels that have come to rest and leaves the others for a later call.
// RestoreSubChannel calls it with restoreLock_ held.
void CQVLChannel::gcMultiChannel() {
  if (!subChannelLock_) return;
  // Entries are moved here under the lock but stopped and destroyed after its release: destroying
  // a caster joins its threads, and their events take this same lock.
  std::vector<std::unique_ptr<CQVLChannel>> collected;
  {
    MutexHold hold(*subChannelLock_);
    for (auto it = retiredSubChannels_.begin(); it != retiredSubChannels_.end();) {
      CQVLChannel* sub = it->get();
      // Only a sub-channel whose caster threads have ended can go: one of them may be
      // the thread running this.
      if (sub->stopped() && (sub->caster_ == nullptr || sub->caster_.load()->Finished())) {
        collected.push_back(std::move(*it));
        it = retiredSubChannels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (collected.empty()) return;
  WEX_LOG_INFO("start");
  for (auto& sub : collected) sub->StopCast();
  collected.clear();
  WEX_LOG_INFO("end");
}

// Starts a replacement for the source in `info`, first on the given server and then on the server
// of one other sub-channel. The IPv6 argument is ignored, so the first try has an IPv4 address
// only. The result 0 also covers a parent that has stopped, so it does not prove that a
// replacement is in place.
uint32_t CQVLChannel::RestoreSubChannel(uint32_t position, const std::u16string& server, const std::u16string&,
                                        uint16_t port, const QVL_CHANNEL_INFO* info) {
  WEX_LOG_INFO("start(idx=%d)", static_cast<int>(position));
  if (info == nullptr || !subChannelLock_) return kResultInvalidArgument;
  // Several sub-channels can quit at once on different threads; their restores run one after
  // another, each seeing the list the last one left.
  std::lock_guard<std::mutex> one_restore(restoreLock_);
  gcMultiChannel();
  bool tried[kRestorePositions] = {};
  int attempts = 0;
  std::u16string ipv4 = server;
  std::u16string ipv6;
  uint16_t current_port = port;
  uint32_t result = 0;
  const std::string streamer_list = ExtensionData();
  const std::string password = Password();
  for (;;) {
    if (stopped()) return 0;
    // StartCast marks the record it is given; the caller's stays as it was.
    RecordCopy copy;
    copy.record = *info;
    // The assignment above copied a borrowed pointer. It is cleared first so that an early return
    // cannot make RecordCopy free the caller's media types.
    copy.record.mediaTypes = nullptr;
    copy.record.mediaTypeCount = 0;
    if ((result = wire::CopyMediaTypes(*info, copy.record)) != 0) return result;
    auto sub = std::make_unique<CQVLChannel>(true, Environment{settings_, params_, clock_});
    sub->rootChannelId_.store(rootChannelId_.load());
    result = sub->StartCast(ipv4, ipv6, current_port, &copy.record, password.c_str(), this, cb_sub_channel_br,
                            streamer_list.empty() ? nullptr : streamer_list.c_str());
    if (result == 0) {
      WEX_LOG_INFO("new subchannel[%lld:%lld:%lld]", static_cast<long long>(sub->GetChID()),
                   static_cast<long long>(GetChID()), static_cast<long long>(rootChannelId_.load()));
      // The parent may have stopped while StartCast was running. The new sub-channel is not in the
      // list yet, so that stop did not reach it and it has to be stopped here.
      if (stopped()) {
        WEX_LOG_INFO("already stopped[%lld:%lld:%lld]", static_cast<long long>(sub->GetChID()),
                     static_cast<long long>(GetChID()), static_cast<long long>(rootChannelId_.load()));
        sub->StopCast();
      } else {
        ReplaceMultiChannel(position, std::move(sub));
      }
      WEX_LOG_INFO("end");
      return 0;
    }
    sub.reset();
    WEX_LOG_ERROR("error[0x%08X]:restore subchannel", result);
    bool found = false;
    for (size_t at = 0; at < kRestorePositions; ++at) {
      // Each position is used at most once per call, and empty ones are marked as well. For
      // position 0 the search begins at 1; for position 2 it begins at 0.
      if (at == position || tried[at]) continue;
      tried[at] = true;
      // Held for one position only; the address is copied out under it, so the next StartCast runs
      // without the lock.
      MutexHold hold(*subChannelLock_);
      if (at < subChannels_.size() && subChannels_[at]) {
        const CQVLPeer& other = subChannels_[at]->server_;
        ipv4 = other.ipv4;
        ipv6 = other.ipv6;
        current_port = other.port;
        WEX_LOG_INFO("try again===>[%s(%s)]:%d", AddressText(ipv4).c_str(), AddressText(ipv6).c_str(), current_port);
        found = true;
        break;
      }
    }
    if (!found) {
      WEX_LOG_INFO("no more subchannel");
      break;
    }
    // The first failure brings the count to 1 and tries the server just found; the second brings
    // it to 2 and ends the call with that error.
    if (++attempts > 1) break;
  }
  WEX_LOG_INFO("end");
  return result;
}

// Receives the events of the sub-channels and decides which reach the host. In general the one at
// position 0 speaks for the broadcast, while the others are restored or retired without the host
// hearing of it, except for a block or a final loss. It can run on a thread of the sub-channel's
// caster, which is why it retires channels and never deletes them directly.
uint32_t CQVLChannel::cb_sub_channel_br(void* context, QVL_CHANNEL_HANDLE handle, uint16_t event, void* data) {
  auto* parent = static_cast<CQVLChannel*>(context);
  auto* sub = handle != nullptr ? dynamic_cast<CQVLChannel*>(handle->target) : nullptr;
  if (parent == nullptr || sub == nullptr || !parent->subChannelLock_) return 0;
  int32_t position = 0;
  {
    MutexHold hold(*parent->subChannelLock_);
    for (size_t at = 0; at < parent->subChannels_.size(); ++at) {
      if (parent->subChannels_[at].get() == sub) position = static_cast<int32_t>(at);
    }
  }
  const bool first = position == 0;
  // The first error recorded in the parent stays: a later one is taken only while the parent's is
  // 0. It is recorded before the event, so a host asking from its callback finds it.
  auto forward = [&](void* forwarded) {
    if (parent->lastError_.load() == 0) parent->RecordError(sub->LastError());
    parent->RaiseHostEvent(event, forwarded);
  };
  switch (event) {
    case QVL_EVENT_STOPPED: {
      const uint32_t reason = data != nullptr ? *static_cast<const uint32_t*>(data) : 0;
      const uint32_t error = sub->LastError();
      WEX_LOG_INFO("quit[0x%08X]:ch=%lld,err[0x%08X]", reason, static_cast<long long>(sub->GetChID()), error);
      // With automatic recasting off, the end of the first sub-channel counts as the end of the
      // broadcast. The flag also keeps the others from being restored when they quit afterwards.
      if (parent->params_->Get(SysParam::QVL_AUTO_RECAST) == 0 && first) {
        parent->recastOff_.store(true);
        forward(data);
        return 0;
      }
      // These are deliberate ends and are not restored. The first is reported and stays at its
      // position; another is retired silently.
      if (reason == kStopInternal || reason == kStopBroadcastTerminated) {
        if (first) {
          forward(data);
        } else {
          parent->RetireMultiChannel(position);
        }
        return 0;
      }
      // A block is reported to the host from whichever sub-channel meets it, and is not followed
      // by a restore.
      if (reason == kStopBroadcastBlocked) {
        forward(data);
        return 0;
      }
      // For the first sub-channel these two errors are left to the host, while the others go on to
      // the restore below.
      if (first && (error == kResultQuitRetry || error == kResultSourceStalled)) {
        forward(data);
        return 0;
      }
      // The stop flags are read after the pause, so a stop during these 100 ms still prevents the
      // restore.
      if (!first && error == kResultQuitRetry) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (parent->stopped() || parent->recastOff_.load()) {
        WEX_LOG_INFO("already stopped[%lld]", static_cast<long long>(sub->GetChID()));
        return 0;
      }
      // The sub-channel's record is reachable only inside WithRecord, while the restore can last
      // for seconds, so it works from a copy with its own media types.
      RecordCopy own;
      sub->info_.WithRecord([&](const QVL_CHANNEL_INFO& record) {
        own.record = record;
        own.record.mediaTypes = nullptr;
        own.record.mediaTypeCount = 0;
        return wire::CopyMediaTypes(record, own.record);
      });
      CQVLSettings& settings = *parent->settings_;
      for (int retry = 0; retry < kRestoreTries; ++retry) {
        WEX_LOG_INFO("abnormal quit[%lld]:restoring %dth sub-channel(retry=%d)...",
                     static_cast<long long>(sub->GetChID()), position, retry);
        // The first try starts at once, the second after a second's pause.
        if (retry > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // The restore begins at the configured redirect server, not at the server the sub-channel
        // was using.
        if (parent->RestoreSubChannel(static_cast<uint32_t>(position), settings.GetRedirServerName(), u"",
                                      settings.GetRedirServerDefaultPort(), &own.record) == 0) {
          return 0;
        }
      }
      // Both tries failed, so the position stays empty. The host then hears of a stop if it was
      // the first sub-channel, otherwise of a dropped position.
      parent->RetireMultiChannel(position);
      if (parent->HostCallback() != nullptr) {
        if (first) {
          forward(data);
        } else {
          // The host receives a pointer to this local, which is valid only during its callback.
          int32_t dropped = position;
          parent->RaiseHostEvent(QVL_EVENT_SUBCHANNEL_DROPPED, &dropped);
        }
      }
      return 0;
    }
    case QVL_EVENT_ALERT:
      WEX_LOG_INFO("alert[0x%08X]:ch=%lld", data != nullptr ? *static_cast<const uint32_t*>(data) : 0u,
                   static_cast<long long>(sub->GetChID()));
      if (first) forward(data);
      return 0;
    case QVL_EVENT_BROADCAST_INFO:
      // The sub-channel's data is not passed on; the host gets the event with a null pointer.
      if (first) forward(nullptr);
      return 0;
    case QVL_EVENT_SYS_NOTICE: {
      const auto* notice = static_cast<const QVL_SYS_NOTICE_DATA*>(data);
      if (notice != nullptr && notice->message != nullptr) {
        WEX_LOG_INFO("accode=%d,noti_msg=%s", static_cast<int>(notice->code), notice->message);
      } else if (notice != nullptr) {
        WEX_LOG_INFO("accode=%d", static_cast<int>(notice->code));
      }
      if (first) forward(data);
      return 0;
    }
    // Other sub-channel events end here and do not reach the host.
    default:
      return 0;
  }
}

}  // namespace qvl
