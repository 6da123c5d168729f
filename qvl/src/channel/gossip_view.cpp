/*
 * Answers the member gossip out of the channel's own objects, which may not exist yet or any more.
 * Each method therefore tests for the candidates, own description or relay links it needs and
 * gives a harmless answer without them: false, null or plain success.
 */
#include "channel/gossip_view.h"

#include <algorithm>

#include "settings/net_capacity.h"
#include "tree/candidate_selection.h"
#include "wex/file_log.h"

namespace qvl {

bool CQVLChannel::GossipView::FileMember(const CQVLMemberInfo& member) {
  return channel_.candidates_ != nullptr && channel_.candidates_->UpdateMember(&member);
}

void CQVLChannel::GossipView::OfferCandidate(const CQVLMemberInfo& member, const std::string& introducer) {
  if (channel_.candidates_ == nullptr) return;
  // The allowance is kept per introducer, and an introduction beyond it is dropped without a
  // report.
  if (!introductions_.Admit(introducer, QueryLimits::Query::kIntroduction)) return;
  channel_.candidates_->AddMemberCandidate(member);
}

// Rebuilds the description from current values at each call. The result still belongs to the
// channel.
CQVLMemberInfo* CQVLChannel::GossipView::RefreshOwnMember() {
  if (!channel_.memberInfo_) return nullptr;
  CQVLNetCapacity& capacity = CQVLNetCapacity::GetInstance();
  CQVLMemberInfo::SelfSource source;
  source.stopped = channel_.stopped();
  {
    // One lock covers both addresses, so they come from the same state.
    std::lock_guard hold(channel_.selfLock_);
    source.ipv4 = channel_.self_.ipv4;
    source.ipv6 = channel_.self_.ipv6;
  }
  source.session_id = channel_.SessionId();
  source.port = channel_.ownPort_.load();
  source.attribute = channel_.viewerAttribute_.load();
  source.upload_bandwidth = capacity.GetUpBandwidth();
  source.members = channel_.candidates_ ? static_cast<uint32_t>(channel_.candidates_->MemberCount()) : 0;
  // Clamped before the cast, as -1 would turn into 4294967295.
  source.time_to_live =
      static_cast<uint32_t>(std::max(0, channel_.params_->Get(SysParam::QVL_MEMBER_INFO_DEFAULT_TTL)));
  source.queue = &channel_.mediaQueue_;
  source.depth = channel_.GetMinDepth();
  source.isp_index = capacity.GetISPIndex();
  channel_.memberInfo_->SelfUpdate(source);
  return channel_.memberInfo_.get();
}

uint32_t CQVLChannel::GossipView::SubStreamNeedKbps() {
  return static_cast<uint32_t>(PerStreamNeed(channel_.VideoQuality(), channel_.AudioQuality(),
                                             channel_.settings_->GetBwFactor(), channel_.SubStreamCount()));
}

uint32_t CQVLChannel::GossipView::SendToNeighbours(const MemberInfoMessages& messages, int count,
                                                   const std::vector<const CQVLPeer*>& excluded) {
  RelayLinks* links = channel_.relayLinks_.load();
  if (links == nullptr) {
    WEX_LOG_DEBUG("no neighbours to send to(%d)", count);
    return kResultOk;
  }
  // Children and parents are each asked for count receivers. Parents are served even if the
  // children's send failed, and the children's error is the one returned when both fail.
  const uint32_t to_children = links->SendToRandomChildren(messages.plain, messages.ex, count, excluded);
  const uint32_t to_parents = links->SendToRandomParents(messages.plain, messages.ex, count, excluded);
  return to_children != kResultOk ? to_children : to_parents;
}

}  // namespace qvl
