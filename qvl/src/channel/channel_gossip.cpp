// The channel's gossip and self notice: its member list, its own description, the
// neighbours the descriptions go to, the figures of its notification, and the
// self-update and notice threads.
#include <algorithm>

#include "channel/channel.h"
#include "settings/default_identity.h"
#include "settings/engine_tasks.h"
#include "settings/net_capacity.h"
#include "settings/text_codec.h"
#include "settings/user_info.h"
#include "tree/candidate_selection.h"
#include "tree/peer_parents.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

inline constexpr int32_t kNetworkDisconnected = -1;
// Notices overlap only when forced (the start-up forces one); more than this many at once
// are not started.
inline constexpr size_t kMaxNoticeThreads = 4;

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
    const int waited = channel->StopEvent().Wait(channel->SelfUpdatePeriod() * 1000);
    if (waited == 1) {
      SelfUpdate(*channel);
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
  if (channel->stopped()) return kResultAlreadyStopped;
  CWexThreadW* self = args->thread;
  channel->ThreadManager().Add(self);
  const uint32_t result = SendSelfNotice(*channel);
  channel->ThreadManager().Remove(self);
  return result;
}

}  // namespace

bool CQVLChannel::FileMember(const CQVLMemberInfo& member) {
  return candidates_ != nullptr && candidates_->UpdateMember(&member);
}

void CQVLChannel::OfferCandidate(const CQVLMemberInfo& member, const std::string& introducer) {
  if (candidates_ == nullptr) return;
  if (!introductions_.Admit(introducer, QueryLimits::Query::kIntroduction)) return;
  candidates_->AddMemberCandidate(member);
}

CQVLMemberInfo* CQVLChannel::RefreshOwnMember() {
  if (!memberInfo_) return nullptr;
  CQVLNetCapacity& capacity = CQVLNetCapacity::GetInstance();
  CQVLMemberInfo::SelfSource source;
  source.stopped = stopped();
  {
    std::lock_guard hold(selfLock_);
    source.ipv4 = self_.ipv4;
    source.ipv6 = self_.ipv6;
  }
  source.session_id = SessionId();
  source.port = ownPort_.load();
  source.attribute = viewerAttribute_.load();
  source.upload_bandwidth = capacity.GetUpBandwidth();
  source.members = candidates_ ? static_cast<uint32_t>(candidates_->MemberCount()) : 0;
  source.time_to_live = static_cast<uint32_t>(std::max(0, params_->Get(SysParam::QVL_MEMBER_INFO_DEFAULT_TTL)));
  source.queue = &mediaQueue_;
  source.depth = GetMinDepth();
  source.isp_index = capacity.GetISPIndex();
  memberInfo_->SelfUpdate(source);
  return memberInfo_.get();
}

uint32_t CQVLChannel::SubStreamNeedKbps() {
  return static_cast<uint32_t>(PerStreamNeed(VideoQuality(), AudioQuality(), settings_->GetBwFactor(), SubStreamCount()));
}

uint32_t CQVLChannel::SendToNeighbours(const MemberInfoMessages& messages, int count,
                                       const std::vector<const CQVLPeer*>& excluded) {
  RelayLinks* links = relayLinks_.load();
  if (links == nullptr) {
    WEX_LOG_DEBUG("no neighbours to send to(%d)", count);
    return kResultOk;
  }
  const uint32_t to_children = links->SendToRandomChildren(messages.plain, messages.ex, count, excluded);
  const uint32_t to_parents = links->SendToRandomParents(messages.plain, messages.ex, count, excluded);
  return to_children != kResultOk ? to_children : to_parents;
}

PeerNotifyFields CQVLChannel::NotifyFields() {
  CQVLNetCapacity& capacity = CQVLNetCapacity::GetInstance();
  PeerNotifyFields fields;
  fields.upload_kbps = capacity.GetUpBandwidth();
  fields.download_kbps = capacity.GetDownBandwidth();
  const int32_t substreams = std::max(1, SubStreamCount());
  if (HasChildren()) fields.full_streams = ChildrenServingStreamCount() / substreams;
  fields.attribute = viewerAttribute_.load();
  fields.port = ownPort_.load();
  // What this node takes straight from servers; what peers give it is not the server's load.
  if (CQVLPeerParents* parents = parents_.load()) fields.server_streams = parents->GetAttachedStreamCount();
  fields.depth = GetMinDepth();
  if (HasCaster()) fields.current_users = CurrentUserNum();
  fields.quality = static_cast<int32_t>(statistics_.GetQualityQuotient(params_->Get(SysParam::QVL_PERIOD_USER_STAT)));
  fields.isp_index = capacity.GetISPIndex();
  fields.ipv6_enabled = capacity.IsIPV6Enabled();
  // The plain form names the user: the login's id and nickname, else the host's defaults.
  const CQVLUserInfo& user = CQVLUserInfo::Instance();
  if (!user.IsEmpty()) {
    fields.user_id = DecodeString(WideToUTF8(user.Value(u"PL_ID")));
    fields.nickname = DecodeString(WideToUTF8(user.Value(u"PL_NICK")));
  } else {
    fields.user_id = DefaultPeloID();
    fields.nickname = DefaultNickname();
  }
  return fields;
}

bool CQVLChannel::Ipv6Enabled() { return CQVLNetCapacity::GetInstance().IsIPV6Enabled(); }

void CQVLChannel::SetPublicAddresses(const std::u16string& ipv4, const std::u16string& ipv6) {
  std::lock_guard hold(selfLock_);
  if (!ipv4.empty()) self_.ipv4 = ipv4;
  if (!ipv6.empty()) self_.ipv6 = ipv6;
}

uint32_t CQVLChannel::StartSelfUpdateThread() {
  if (!full_ || stopped()) return kResultAlreadyStopped;
  std::lock_guard hold(gossipThreadsLock_);
  if (selfUpdateThread_) return kResultOk;
  auto thread = std::make_unique<CWexThreadW>();
  uint32_t rc = thread->Create(nullptr, 0, &_qvl_self_update_proc, this, 0, kWexThreadArgBlock);
  if (rc != 0) {
    WEX_LOG_ERROR("error[%u]:create self-update thread", rc);
    return kResultThreadFailed;
  }
  selfUpdateThread_ = std::move(thread);
  return kResultOk;
}

bool CQVLChannel::StartSelfNotice(bool force) {
  if ((settings_->GetOpMode() & kOpModeRelay) != 0 || !full_ || stopped()) return false;
  if (caster_ == nullptr && subChannelLock_) {
    MutexHold hold(*subChannelLock_);
    if (!subChannels_.empty()) return subChannels_.front()->StartSelfNotice(force);
  }
  const uint64_t now = Now();
  if (!SelfNoticeDue(now, lastSelfNoticeTick_.load(), force, params_->Get(SysParam::QVL_SELF_NOTIFY_PERIOD_MIN))) {
    return false;
  }
  lastSelfNoticeTick_.store(now);
  if (CQVLEngine::GetInstance().GetNetworkMode() == kNetworkDisconnected) {
    WEX_LOG_ERROR("error:disconnected");
    Error(kResultDisconnected);
    return false;
  }
  std::lock_guard hold(gossipThreadsLock_);
  if (gossipClosing_.load()) return false;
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
