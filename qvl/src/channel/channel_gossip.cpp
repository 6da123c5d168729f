// The channel's self-update and notice threads (gossip_view.cpp and notice_view.cpp are
// the member gossip's and the self notice's views).
#include <algorithm>

#include "channel/channel.h"
#include "settings/engine_tasks.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

inline constexpr int32_t kNetworkDisconnected = -1;
// Notices overlap only when forced (the start-up forces one); more than this many at once
// are not started.
inline constexpr size_t kMaxNoticeThreads = 4;

// Runs one update per period until the stop event is set. The wait serves as both timer and stop
// signal, so the first update comes a full period after the start, and a stop need not sit out the
// rest of a period.
uint32_t _qvl_self_update_proc(void* argument) {
  auto* args = static_cast<WexThreadArgs*>(argument);
  if (args == nullptr || args->argument == nullptr) {
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  auto* channel = static_cast<CQVLChannel*>(args->argument);
  CWexThreadW* self = args->thread;
  channel->ThreadManager().Add(self);
  WEX_LOG_INFO("start");
  uint32_t result = kResultOk;
  for (;;) {
    // The period is read anew on each turn, so a changed value counts from the next wait; a period
    // of 30 waits for 30000. An answer of 1 means the time ran out, 0 that the stop event was set,
    // anything else a failure that ends the thread.
    const int waited = channel->StopEvent().Wait(channel->SelfUpdatePeriod() * 1000);
    if (waited == 1) {
      SelfUpdate(channel->Gossip());
      continue;
    }
    if (waited == 0) {
      WEX_LOG_INFO("stop:i got it");
    } else {
      WEX_LOG_ERROR("error[%d]:wait for object", waited);
      result = kResultInvalidLength;
    }
    break;
  }
  channel->ThreadManager().Remove(self);
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

uint32_t _qvl_self_notify_proc(void* argument) {
  auto* args = static_cast<WexThreadArgs*>(argument);
  if (args == nullptr || args->argument == nullptr) {
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  auto* channel = static_cast<CQVLChannel*>(args->argument);
  // Tested before the thread registers itself, so this early return has nothing to remove from the
  // manager.
  if (channel->stopped()) return kResultAlreadyStopped;
  CWexThreadW* self = args->thread;
  channel->ThreadManager().Add(self);
  const uint32_t result = SendSelfNotice(channel->Notice());
  channel->ThreadManager().Remove(self);
  return result;
}

}  // namespace

uint32_t CQVLChannel::StartSelfUpdateThread() {
  if (!full_ || stopped()) return kResultAlreadyStopped;
  std::lock_guard hold(gossipThreadsLock_);
  // A second call finds the thread held and answers kResultOk without starting another.
  if (selfUpdateThread_) return kResultOk;
  auto thread = std::make_unique<CWexThreadW>();
  // The thread works on this channel through a plain pointer, so JoinGossipThreads has to finish
  // before the channel goes away.
  uint32_t rc = thread->Create(nullptr, 0, &_qvl_self_update_proc, this, 0, kWexThreadArgBlock);
  if (rc != 0) {
    WEX_LOG_ERROR("error[%u]:create self-update thread", rc);
    return kResultThreadFailed;
  }
  // Kept only after a successful Create; a failure leaves the member empty, and a later call can
  // try again.
  selfUpdateThread_ = std::move(thread);
  return kResultOk;
}

bool CQVLChannel::StartSelfNotice(bool force) {
  if ((settings_->GetOpMode() & kOpModeRelay) != 0 || !full_ || stopped()) return false;
  if (caster_ == nullptr && subChannelLock_) {
    // The lock stays held through the nested call, so Stop, which swaps the list out under the
    // same lock, cannot destroy the front sub-channel meanwhile.
    MutexHold hold(*subChannelLock_);
    if (!subChannels_.empty()) return subChannels_.front()->StartSelfNotice(force);
  }
  const uint64_t now = Now();
  if (!SelfNoticeDue(now, lastSelfNoticeTick_.load(), force, params_->Get(SysParam::QVL_SELF_NOTIFY_PERIOD_MIN))) {
    return false;
  }
  // The time is taken before the thread exists, so an attempt refused further down counts as a
  // notice for the period too.
  lastSelfNoticeTick_.store(now);
  if (CQVLEngine::GetInstance().GetNetworkMode() == kNetworkDisconnected) {
    WEX_LOG_ERROR("error:disconnected");
    Error(kResultDisconnected);
    return false;
  }
  std::lock_guard hold(gossipThreadsLock_);
  // JoinGossipThreads sets this flag and empties the list under the same lock, so no thread can be
  // added after the list was taken for joining.
  if (gossipClosing_.load()) return false;
  // A wait of 0 only polls: 1 means still running, and every other thread is dropped. With four
  // listed and one of them finished, three remain and a new one may start.
  std::erase_if(noticeThreads_, [](const std::unique_ptr<CWexThreadW>& thread) { return thread->Wait(0) != 1; });
  if (noticeThreads_.size() >= kMaxNoticeThreads) {
    WEX_LOG_ERROR("error:too many self-notifying threads(%zu)", noticeThreads_.size());
    return false;
  }
  auto thread = std::make_unique<CWexThreadW>();
  uint32_t rc = thread->Create(nullptr, 0, &_qvl_self_notify_proc, this, 0, kWexThreadArgBlock);
  if (rc != 0) {
    WEX_LOG_ERROR("error[%u]:create self-notifying thread", rc);
    return false;
  }
  noticeThreads_.push_back(std::move(thread));
  return true;
}

// The threads are moved out under the lock but awaited without it, so a StartSelfNotice that comes
// during the join is refused at once instead of blocking until the join ends.
void CQVLChannel::JoinGossipThreads() {
  std::unique_ptr<CWexThreadW> self_update;
  std::vector<std::unique_ptr<CWexThreadW>> notices;
  {
    std::lock_guard hold(gossipThreadsLock_);
    gossipClosing_.store(true);
    self_update.swap(selfUpdateThread_);
    notices.swap(noticeThreads_);
  }
  // The self-update thread ends on the stop event, a notice on the closing flag.
  SignalStop();
  if (self_update) self_update->Wait();
  for (auto& notice : notices) notice->Wait();
}

}  // namespace qvl
