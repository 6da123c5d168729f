// The channel as its parent set sees it.
#include "channel/channel.h"

namespace qvl {

void CQVLChannel::ForgetCandidate(const CQVLPeer& peer) {
  if (candidates_) candidates_->RemoveCandidate(&peer);
}

bool CQVLChannel::ResurrectedFlag() { return Resurrected(); }

void CQVLChannel::ClearResurrectedFlag() { ClearResurrected(); }

}  // namespace qvl
