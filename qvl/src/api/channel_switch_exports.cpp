// The switch of a host's handle to another viewer channel, the migration and restore jobs
// it serves, and the channel exports that come with them.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "api/channel_handles.h"
#include "api/channel_switch.h"
#include "channel/channel.h"
#include "channel/channel_migration.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/system_parameters.h"
#include "settings/text_codec.h"
#include "wex/file_log.h"

static_assert(sizeof(QVL_RESTORE_INFO) == 480);
static_assert(offsetof(QVL_RESTORE_INFO, stationIpv6) == 130);
static_assert(offsetof(QVL_RESTORE_INFO, port) == 260);
static_assert(offsetof(QVL_RESTORE_INFO, uniqid) == 262);
static_assert(offsetof(QVL_RESTORE_INFO, prgmid) == 456);
static_assert(offsetof(QVL_RESTORE_INFO, pprgmid) == 464);
static_assert(offsetof(QVL_RESTORE_INFO, rprgmid) == 472);

namespace qvl {
namespace {

// Bound of the side units one switch may discard (a queue carried over holds no more).
constexpr uint32_t kMaxDiscarded = kMediaSupplyBound + 1024;

CQVLChannel* ChannelOf(HandleTarget* target) { return dynamic_cast<CQVLChannel*>(target); }

// A reference on the channel a cell holds, given back at the end of the scope.
class HeldChannel {
 public:
  explicit HeldChannel(QVL_CHANNEL_HANDLE cell)
      : handles_(ChannelHandles::GetInstance()), target_(handles_.Hold(cell)), channel_(ChannelOf(target_)) {}
  ~HeldChannel() {
    if (target_ != nullptr) handles_.Unhold(target_);
  }
  HeldChannel(const HeldChannel&) = delete;
  HeldChannel& operator=(const HeldChannel&) = delete;
  CQVLChannel* get() const { return channel_; }
  CQVLChannel* operator->() const { return channel_; }
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  ChannelHandles& handles_;
  HandleTarget* target_;
  CQVLChannel* channel_;
};

// The host reads by type when its video or audio reader has taken a unit and its any
// reader has not; a host that has read nothing yet counts as reading through the any one.
bool ReadsByType(CQVLMediaQueue& queue) {
  return queue.last_sequence(kMediaAny) == 0 &&
         (queue.last_sequence(kMediaVideo) > 0 || queue.last_sequence(kMediaAudio) > 0);
}

uint32_t Peek(CQVLMediaQueue& queue, uint32_t type, QVL_MEDIA_DATA_EX* out) {
  if (type == kMediaVideo) return queue.PeekVideoData(out);
  if (type == kMediaAudio) return queue.PeekAudioData(out);
  return queue.PeekAnyData(out);
}

// Takes the side units (no media time) of `type` off the front of `queue`: a reader is
// never placed on one.
void DiscardSideUnits(CQVLMediaQueue& queue, uint32_t type) {
  for (uint32_t taken = 0; taken < kMaxDiscarded; ++taken) {
    QVL_MEDIA_DATA_EX unit{};
    if (Peek(queue, type, &unit) != kResultOk) break;
    const bool side = IsSideUnit(unit.attributes);
    QVL_FreeMediaDataEx(&unit);
    if (!side) break;
    QVL_MEDIA_DATA_EX taken_unit{};
    if (queue.GetData(type, &taken_unit) != kResultOk) break;
    QVL_FreeMediaDataEx(&taken_unit);
  }
}

// The new queue's reader of `type` continues after what the old one delivered: every
// unit up to the old reader's last sequence is one the host has had, whether the new
// parents sent it already or send it later.
void AlignReader(CQVLMediaQueue& fresh, uint32_t type, int64_t delivered_sequence, int64_t delivered_number,
                 const char* name) {
  WEX_LOG_INFO("init %s=%lld(%lld)", name, static_cast<long long>(delivered_sequence),
               static_cast<long long>(delivered_number));
  if (delivered_sequence <= 0) return;
  fresh.ContinueAfter(type, delivered_sequence, delivered_number);
}

class EngineJobHost final : public ChannelJobHost {
 public:
  CQVLChannel* acquireJobChannel(uint64_t chid) override {
    HandleTarget* target = ChannelHandles::GetInstance().HoldListed(chid);
    CQVLChannel* channel = ChannelOf(target);
    if (target != nullptr && channel == nullptr) ChannelHandles::GetInstance().Unhold(target);
    return channel;
  }
  void releaseJobChannel(CQVLChannel* channel) override {
    if (channel != nullptr) ChannelHandles::GetInstance().Unhold(channel);
  }
  QVL_CHANNEL_HANDLE findJobChannelHandle(uint64_t chid) override {
    return ChannelHandles::GetInstance().GetChannelHandle(chid, kIdNotGiven);
  }
  uint32_t SwitchChannel(QVL_CHANNEL_HANDLE handle, const std::u16string& ipv4, const std::u16string& ipv6,
                         uint16_t port, uint64_t chid, uint32_t mode) override {
    return qvl::SwitchChannel(handle, ipv4.c_str(), ipv6.c_str(), port, chid, false, mode);
  }
};

}  // namespace

CQVLChannelJobs& EngineChannelJobs() {
  // Never destroyed, as the handle table it works on; QVL_Finalize stops its thread.
  static EngineJobHost* host = new EngineJobHost();
  static CQVLChannelJobs* jobs = new CQVLChannelJobs(*host, CQVLChannelJobs::Options{});
  return *jobs;
}

int PrepareSwitchedChannel(QVL_CHANNEL_HANDLE switched, CQVLChannel& fresh, uint32_t flags, bool& carried) {
  carried = false;
  int mode = ViewerOpenArgs::kNormal;
  HeldChannel old(switched);
  if (!old) return mode;
  const bool remainder = CQVLSysParam::GetInstance().Get(SysParam::QVL_ADAPTIVE_STREAMING_USE_REMAINDER) != 0;
  CQVLMediaQueue& queue = old->MediaQueue();
  queue.Lock();
  const bool by_type = ReadsByType(queue);
  int64_t final = 0;
  queue.GetFinalSeq(&final);
  bool carry = false;
  if ((flags & kSwitchFromFinalSequence) != 0) {
    int64_t video = 0;
    const int64_t number = queue.GetCurSeq(kMediaVideo, &video, 0);
    WEX_LOG_INFO("vcur=%lld(%lld),final=%lld", static_cast<long long>(video), static_cast<long long>(number),
                 static_cast<long long>(final));
    if (final > 0) {
      fresh.SetInitialRequestSequence(final + 1);
      carry = true;
    }
    // The new channel continues the old one: its start-up takes the id the server
    // answers with into the chain, as a redirected one does.
    mode = ViewerOpenArgs::kRedirected;
  } else if ((flags & kSwitchFromTime) != 0) {
    int64_t current = queue.GetCurTime(by_type ? kMediaVideo : kMediaAny);
    const int64_t newest = queue.GetFinalTime(by_type ? kMediaAudio : kMediaAny);
    WEX_LOG_INFO("cur=[%lld],final=[%lld]", static_cast<long long>(current), static_cast<long long>(newest));
    // A host that has read everything stands on no unit: it goes on after the newest,
    // not from wherever a start without a time would put it.
    if (current <= 0) current = newest;
    fresh.SetStartByTime(true);
    fresh.SetRequestedVideoTime(remainder ? newest : current);
    carry = remainder;
  } else if ((flags & kSwitchFromSequence) != 0) {
    int64_t current = 0;
    const int64_t number = queue.GetCurSeq(by_type ? kMediaVideo : kMediaAny, &current, 0);
    WEX_LOG_INFO("cur=%lld(%lld),final=%lld", static_cast<long long>(current), static_cast<long long>(number),
                 static_cast<long long>(final));
    if (remainder) {
      if (final > 0) fresh.SetInitialRequestSequence(final + 1);
    } else if (current > 0) {
      fresh.SetInitialRequestSequence(current);
    }
    // The queued units come over whatever parameter 38 says: the new channel's parents
    // may start it behind the host's position, and only a queue that already holds the
    // units the host has refuses them again.
    carry = true;
    mode = ViewerOpenArgs::kNoServerReplacement;
  } else if ((flags & kSwitchAfresh) != 0) {
    fresh.SetInitialRequestSequence(0);
    fresh.SetRequestedVideoTime(0);
  }
  std::vector<uint64_t> chain = old->ChannelIdHistory();
  if (chain.empty()) chain.push_back(old->OwnChID());
  fresh.SetChannelIdHistory(std::move(chain));
  if (carry) {
    int64_t video = 0;
    int64_t audio = 0;
    int64_t any = 0;
    const int64_t video_number = queue.GetCurSeq(kMediaVideo, &video, 0);
    const int64_t audio_number = queue.GetCurSeq(kMediaAudio, &audio, 0);
    const int64_t any_number = queue.GetCurSeq(kMediaAny, &any, 0);
    WEX_LOG_INFO("vcur=%lld(%lld),acur=%lld(%lld),anycur=%lld(%lld)", static_cast<long long>(video),
                 static_cast<long long>(video_number), static_cast<long long>(audio),
                 static_cast<long long>(audio_number), static_cast<long long>(any), static_cast<long long>(any_number));
    // Everything from the host's read position on comes over, key frame or not: the host
    // goes on with the same stream, so nothing may be left out. A host that has read
    // everything gets the newest unit over (and discarded again when the readers are
    // placed): the new queue then refuses every older unit its new parents send.
    int64_t start = by_type ? std::min(video, audio) : any;
    if (start <= 0) start = final;
    if (start > 0) carried = queue.SupplementMediaQueue(start, &fresh.MediaQueue(), old->SubStreamCount());
  }
  queue.Unlock();
  return mode;
}

void CompleteSwitch(QVL_CHANNEL_HANDLE switched, std::unique_ptr<CQVLChannel> fresh, uint32_t flags, bool carried) {
  ChannelHandles& handles = ChannelHandles::GetInstance();
  // Held to the end: no media read of any handle runs while the readers move over.
  std::lock_guard handle(handles.HandleLock());
  if (!carried) {
    const bool fast = CQVLSysParam::GetInstance().Get(SysParam::QVL_ADAPTIVE_STREAMING_FAST_SWITCH) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(fast ? 100 : 500));
  }
  if (HeldChannel old(switched); old) {
    CQVLMediaQueue& queue = fresh->MediaQueue();
    CQVLMediaQueue& previous = old->MediaQueue();
    // The old channel delivers nothing more: what it delivered is what the new one's
    // readers continue after.
    handles.Suspend(switched);
    previous.Lock();
    if (carried) {
      // What the old channel received while the new one opened comes over too.
      int64_t newest = 0;
      if (queue.GetFinalSeq(&newest) == kResultOk) {
        previous.SupplementMediaQueue(newest + 1, &queue, old->SubStreamCount());
      }
    }
    const bool by_type = ReadsByType(previous);
    const int64_t video_sequence = previous.last_sequence(kMediaVideo);
    const int64_t video_number = previous.last_number(kMediaVideo);
    const int64_t audio_sequence = previous.last_sequence(kMediaAudio);
    const int64_t audio_number = previous.last_number(kMediaAudio);
    const int64_t any_sequence = previous.last_sequence(kMediaAny);
    const int64_t any_number = previous.last_number(kMediaAny);
    previous.Unlock();
    if (by_type) {
      DiscardSideUnits(queue, kMediaVideo);
      DiscardSideUnits(queue, kMediaAudio);
    } else {
      DiscardSideUnits(queue, kMediaAny);
    }
    // A start by time too: its parents start it at or before the host's position, and
    // the family's channels carry the program's one numbering.
    constexpr uint32_t kPositioned = kSwitchFromFinalSequence | kSwitchFromTime | kSwitchFromSequence;
    if (carried || (flags & kPositioned) != 0) {
      if (by_type) {
        AlignReader(queue, kMediaVideo, video_sequence, video_number, "video");
        AlignReader(queue, kMediaAudio, audio_sequence, audio_number, "audio");
      } else {
        AlignReader(queue, kMediaAny, any_sequence, any_number, "any");
      }
    }
  }
  // The old channel stays with the caller, which holds a reference on it.
  handles.Replace(switched, std::move(fresh));
}

uint32_t SwitchChannel(QVL_CHANNEL_HANDLE handle, const char16_t* server, const char16_t* server_ipv6, uint16_t port,
                       uint64_t channel_id, bool notify, uint32_t flags) {
  WEX_LOG_INFO("start");
  ChannelHandles& handles = ChannelHandles::GetInstance();
  const bool counted = CQVLSysParam::GetInstance().Get(SysParam::QVL_APPLY_CHANNEL_REF_COUNT) != 0;
  std::unique_lock lock(counted ? handles.ReleaseLock() : handles.HandleLock());
  uint32_t result = kResultInvalidArgument;
  HandleTarget* target = handles.Hold(handle);
  CQVLChannel* old = ChannelOf(target);
  if (old != nullptr) {
    if ((flags & kSwitchFromFinalSequence) != 0) old->SetSwitching(true);
    if (notify) old->RaiseHostEvent(QVL_EVENT_SWITCH_OPENING, nullptr);
    uint32_t error = 0;
    QVL_CHANNEL_HANDLE switched =
        _AcquireChannel(server, server_ipv6, port, channel_id, old->Password(), old->ViewerAttribute(),
                        old->HostCallbackContext(), old->HostCallback(), &error, handle, flags);
    old->SetSwitching(false);
    if (switched == nullptr || error != 0) {
      if (notify) old->RaiseHostEvent(QVL_EVENT_SWITCH_FAILED, nullptr);
      result = error != 0 ? error : kResultInvalidArgument;
      handles.Unhold(target);
    } else {
      if (notify) old->RaiseHostEvent(QVL_EVENT_SWITCHED, handle);
      handles.Unhold(target);
      // Without reference counts the handle lock is what this switch holds: it goes
      // before the release, which takes the release lock first.
      if (!counted) lock.unlock();
      handles.ReleaseTarget(old);
      result = kResultOk;
    }
  } else if (target != nullptr) {
    handles.Unhold(target);
  }
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

}  // namespace qvl

QVL_API uint32_t QVL_SwitchChannel_V2(QVL_CHANNEL_HANDLE handle, const char16_t* server, const char16_t* server_ipv6,
                                      uint16_t port, uint64_t channel_id, bool notify, uint32_t flags) {
  return qvl::SwitchChannel(handle, server, server_ipv6, port, channel_id, notify, flags);
}

QVL_API uint32_t QVL_SwitchChannelEx(QVL_CHANNEL_HANDLE handle, const char16_t* server, uint16_t port,
                                     uint64_t channel_id, bool notify, uint32_t flags) {
  return qvl::SwitchChannel(handle, server, nullptr, port, channel_id, notify, flags);
}

QVL_API uint32_t QVL_SwitchChannel(QVL_CHANNEL_HANDLE handle, const char16_t* server, uint16_t port,
                                   uint64_t channel_id) {
  return qvl::SwitchChannel(handle, server, nullptr, port, channel_id, false, qvl::kSwitchAfresh);
}

QVL_API uint64_t QVL_GetFirstChannelIdInChain(QVL_CHANNEL_HANDLE handle) {
  qvl::HeldChannel channel(handle);
  return channel ? channel->FirstChainId() : ~0ull;
}

namespace {

// At most `capacity - 1` units of `text` and a terminator.
void CopyWide(const std::u16string& text, char16_t* out, size_t capacity) {
  const size_t length = std::min(text.size(), capacity - 1);
  std::copy_n(text.data(), length, out);
  out[length] = u'\0';
}

}  // namespace

QVL_API uint32_t QVL_GetRestoreInfo(QVL_CHANNEL_HANDLE handle, uint32_t version, QVL_RESTORE_INFO* info) {
  const int asked = version == 2 || version == 3 ? static_cast<int>(version) : 1;
  qvl::HeldChannel channel(handle);
  if (!channel) return qvl::kResultAlreadyStopped;
  try {
    const qvl::ProgramStationInfo station =
        qvl::getRestoreInfo(*channel.get(), asked, qvl::CQVLSettings::GetInstance(), [] {
          static std::mutex lock;
          static std::minstd_rand random(std::random_device{}());
          std::lock_guard hold(lock);
          return static_cast<uint32_t>(random());
        });
    if (info != nullptr) {
      std::memset(info, 0, sizeof *info);
      CopyWide(qvl::UTF8ToWide(station.stationip), info->stationIp, 65);
      CopyWide(qvl::UTF8ToWide(station.stationipv6), info->stationIpv6, 65);
      info->port = static_cast<uint16_t>(station.port);
      std::memcpy(info->uniqid, station.uniqid.data(), std::min<size_t>(station.uniqid.size(), 128));
      info->prgmid = station.prgmid;
      info->pprgmid = station.pprgmid;
      info->rprgmid = station.rprgmid;
    }
  } catch (const qvl::channel_info_error& error) {
    WEX_LOG_ERROR("error:%s[0x%08X](chID=%lld)", error.what(), error.code(),
                  static_cast<long long>(channel->GetChID()));
    return error.code();
  } catch (const std::exception& error) {
    WEX_LOG_ERROR("error:%s(chID=%lld)", error.what(), static_cast<long long>(channel->GetChID()));
    return qvl::kResultFailed;
  }
  return qvl::kResultOk;
}

QVL_API uint32_t QVL_CutDownChannel(QVL_CHANNEL_HANDLE handle, uint32_t source) {
  qvl::HeldChannel channel(handle);
  if (!channel) return qvl::kResultInvalidArgument;
  channel->CutDown(static_cast<int32_t>(source));
  return qvl::kResultOk;
}

QVL_API uint64_t QVL_GenerateRootChannelId(void) {
  qvl::CQVLSettings& settings = qvl::CQVLSettings::GetInstance();
  qvl::CQVLChannel channel;
  const uint32_t result =
      channel.GetRootChannelID(settings.GetRedirServerName(), std::u16string(), settings.GetRedirServerDefaultPort());
  if (result != qvl::kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:get root channel id", result);
    return ~0ull;
  }
  return channel.GetRChID();
}

QVL_API const char* QVL_GetEntryPwd(QVL_CHANNEL_HANDLE handle) {
  qvl::HeldChannel channel(handle);
  return channel ? channel->EntryPassword() : nullptr;
}
