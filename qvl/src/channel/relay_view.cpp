/*
 * Answers questions about admission, probing and monitoring from the channel's current state and
 * stores nothing of its own. In IsParent and ChildStatusRows the relay links, when they exist,
 * give the whole answer; otherwise the channel's in-streams or its child container are read. What
 * is absent shows up as zero, false or an empty list, so callers need no separate error path.
 */
#include "channel/relay_view.h"

#include <algorithm>

#include "settings/engine_tasks.h"
#include "settings/net_capacity.h"
#include "settings/system_usage.h"
#include "tree/candidate_selection.h"
#include "wex/file_log.h"

namespace qvl {

bool CQVLChannel::RelayView::HasPeerContainers() {
  return channel_.parents_ != nullptr && channel_.relayLinks_.load() != nullptr;
}

// Without relay links, one address family and the session id must both match, so two peers behind
// the same address stay distinct. The empty checks matter: without them two peers that both lack
// IPv6 would count as having the same address.
bool CQVLChannel::RelayView::IsParent(const CQVLPeer& peer) {
  if (RelayLinks* links = channel_.relayLinks_.load()) return links->IsParent(peer);
  for (auto& stream : channel_.inStreams_) {
    CQVLInStream::ParentIdentity parent = stream->Parent();
    bool same_address = (!parent.ipv4.empty() && parent.ipv4 == peer.ipv4) ||
                        (!parent.ipv6.empty() && parent.ipv6 == peer.ipv6);
    if (same_address && parent.session_id == peer.peerId) return true;
  }
  return false;
}

size_t CQVLChannel::RelayView::ChildrenAt(const std::string& address) {
  CQVLPeerChilds* children = channel_.Children();
  return children == nullptr ? 0 : children->ChildrenAt(address);
}

bool CQVLChannel::RelayView::IsBWAvailable() {
  RelayFigures figures = channel_.CollectRelayFigures();
  WEX_LOG_INFO("total streams=%d", figures.serving_streams);
  RelayVerdict verdict = JudgeRelayBandwidth(figures);
  if (!verdict.admit) WEX_LOG_WARN("%s", verdict.reason.c_str());
  return verdict.admit;
}

std::vector<std::unique_ptr<CQVLPeer>> CQVLChannel::RelayView::RedirectAlternatives(int64_t sequence,
                                                                                    uint32_t queue_seconds,
                                                                                    const CQVLPeer& requester,
                                                                                    int32_t max_count) {
  // No candidates and a failed selection look the same to the caller: an empty list.
  std::vector<std::unique_ptr<CQVLPeer>> peers;
  if (!channel_.candidates_) return peers;
  uint32_t result = channel_.candidates_->GetCandidateEx(-1, sequence, static_cast<int32_t>(queue_seconds), &requester,
                                                         &peers, kModeAlternatives, nullptr, max_count,
                                                         kRedirectDepthLimitOfAlternatives);
  // Clears what a failed selection may already have added, so that a partial list is never
  // offered.
  if (result != 0) peers.clear();
  return peers;
}

InfoState CQVLChannel::RelayView::ProbeState() {
  InfoState state;
  // One variable serves both queries and is copied only when the queue returns 0; otherwise
  // first_seq and last_seq keep the defaults of InfoState.
  int64_t sequence = 0;
  if (channel_.mediaQueue_.GetFirstSeq(&sequence) == 0) state.first_seq = sequence;
  if (channel_.mediaQueue_.GetFinalSeq(&sequence) == 0) state.last_seq = sequence;
  state.depth = channel_.GetMinDepth();
  // Loaded once into a local, so the null test and the call below use the same pointer even if the
  // atomic changes in between.
  RelayLinks* links = channel_.relayLinks_.load();
  state.n_serving = links != nullptr ? links->ServingStreamCount() : 0;
  state.cpu = CQVLSysUsage::GetInstance().cpu_average();
  state.memory = CQVLSysUsage::GetInstance().memory_average();
  state.attr = channel_.viewerAttribute_.load();
  state.isp = CQVLNetCapacity::GetInstance().GetISPIndex();
  return state;
}

int32_t CQVLChannel::RelayView::ProbePayloadParam() { return channel_.params_->Get(SysParam::QVL_INFO_PAYLOAD_LEN); }

std::vector<std::unique_ptr<CQVLMemberInfo>> CQVLChannel::RelayView::MemberList() {
  std::vector<std::unique_ptr<CQVLMemberInfo>> members;
  if (channel_.candidates_) channel_.candidates_->GetMemberList(&members);
  return members;
}

std::vector<ParentStatusRow> CQVLChannel::RelayView::ParentStatusRows() {
  std::vector<ParentStatusRow> rows;
  for (auto& stream : channel_.inStreams_) {
    ParentStatusRow row;
    row.index = stream->index();
    row.parent = stream->Parent().description;
    row.has_quality = stream->GetCurQuality(&row.expected_kbps, &row.current_kbps) == 0;
    // The size_t count is capped before it is narrowed, so a very large count reads as INT32_MAX
    // and not as a negative number.
    row.waiting = static_cast<int32_t>(std::min<size_t>(stream->waiting_count(), INT32_MAX));
    row.last_seq = stream->final_sequence();
    rows.push_back(std::move(row));
  }
  return rows;
}

// False means that nobody could supply rows. With relay links present the child container is not
// consulted, even if the links answer false.
bool CQVLChannel::RelayView::ChildStatusRows(std::vector<ChildStatusRow>& out) {
  if (RelayLinks* links = channel_.relayLinks_.load()) return links->ChildStatusRows(out);
  CQVLPeerChilds* children = channel_.Children();
  return children != nullptr && children->StatusRows(out);
}

}  // namespace qvl
