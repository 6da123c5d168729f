/*
 * Gathers the figures for the self notice from the channel, the network-capacity singleton and the
 * user record, and writes the public addresses back into the channel. The view holds no figures
 * itself, so a call to NotifyFields reads the state of that moment.
 */
#include "channel/notice_view.h"

#include <algorithm>

#include "settings/default_identity.h"
#include "settings/net_capacity.h"
#include "settings/text_codec.h"
#include "settings/user_info.h"
#include "tree/peer_parents.h"

namespace qvl {

// Figures that depend on a condition, such as having children, parents or a caster, keep the
// default of PeerNotifyFields when the condition fails.
PeerNotifyFields CQVLChannel::NoticeView::NotifyFields() {
  CQVLNetCapacity& capacity = CQVLNetCapacity::GetInstance();
  PeerNotifyFields fields;
  fields.upload_kbps = capacity.GetUpBandwidth();
  fields.download_kbps = capacity.GetDownBandwidth();
  // The lower bound of 1 keeps the division below from dividing by zero. With 4 sub-streams per
  // stream, 10 served sub-streams count as 2 full streams; the remainder is dropped.
  const int32_t substreams = std::max(1, channel_.SubStreamCount());
  if (channel_.HasChildren()) fields.full_streams = channel_.ChildrenServingStreamCount() / substreams;
  fields.attribute = channel_.viewerAttribute_.load();
  fields.port = channel_.ownPort_.load();
  // What this node takes straight from servers; what peers give it is not the server's load.
  if (CQVLPeerParents* parents = channel_.parents_.load()) fields.server_streams = parents->GetAttachedStreamCount();
  fields.depth = channel_.GetMinDepth();
  if (channel_.HasCaster()) fields.current_users = channel_.CurrentUserNum();
  fields.quality = static_cast<int32_t>(
      channel_.statistics_.GetQualityQuotient(channel_.params_->Get(SysParam::QVL_PERIOD_USER_STAT)));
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

bool CQVLChannel::NoticeView::Ipv6Enabled() { return CQVLNetCapacity::GetInstance().IsIPV6Enabled(); }

// An empty text means no news for that family, so the address known before stays. Both are set
// under one hold of selfLock_, so a reader that takes the same lock never sees only one of them
// changed.
void CQVLChannel::NoticeView::SetPublicAddresses(const std::u16string& ipv4, const std::u16string& ipv6) {
  std::lock_guard hold(channel_.selfLock_);
  if (!ipv4.empty()) channel_.self_.ipv4 = ipv4;
  if (!ipv6.empty()) channel_.self_.ipv6 = ipv6;
}

}  // namespace qvl
