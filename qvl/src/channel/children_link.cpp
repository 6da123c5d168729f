/*
 * Carries status questions and random sends from the channel's message code to its children or its
 * parents, loading the parent set anew on each call because it may not exist yet.
 */
#include "channel/children_link.h"

#include "tree/peer_parents.h"

namespace qvl {

bool CQVLChannel::ChildrenLink::ChildStatusRows(std::vector<ChildStatusRow>& out) {
  out.clear();
  return children_.StatusRows(out);
}

uint32_t CQVLChannel::ChildrenLink::SendToRandomChildren(std::span<const uint8_t> plain,
                                                         std::span<const uint8_t> extended, int32_t count,
                                                         const std::vector<const CQVLPeer*>& excluded) {
  // Has to come before the cast below, where a negative count would become a huge one.
  if (count <= 0) return kResultOk;
  // Only one form goes out: the extended message if there is one, otherwise the plain.
  return children_.RandomBroadcastMsgEx(extended.empty() ? plain : extended, excluded, static_cast<size_t>(count),
                                        static_cast<uint32_t>(channel_.clock_()));
}

bool CQVLChannel::ChildrenLink::IsParent(const CQVLPeer& peer) {
  CQVLPeerParents* parents = channel_.parents_.load();
  return parents != nullptr && parents->IsParent(peer);
}

uint32_t CQVLChannel::ChildrenLink::SendToRandomParents(std::span<const uint8_t> plain,
                                                        std::span<const uint8_t> extended, int32_t count,
                                                        const std::vector<const CQVLPeer*>& excluded) {
  CQVLPeerParents* parents = channel_.parents_.load();
  // Having no parents is no error: there is simply nobody to send to.
  if (parents == nullptr || count <= 0) return kResultOk;
  return parents->RandomBroadcastMsgEx(extended.empty() ? plain : extended, &excluded, static_cast<size_t>(count));
}

}  // namespace qvl
