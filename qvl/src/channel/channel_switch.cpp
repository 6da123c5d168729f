// What a switch reads of the channel: where its id chain began, where the new channel
// starts, and the actions the exports take on a running channel.
#include <algorithm>

#include "channel/caster.h"
#include "channel/channel.h"
#include "tree/peer_parents.h"
#include "wex/file_log.h"

namespace qvl {

uint64_t CQVLChannel::FirstChainId() {
  const std::vector<uint64_t> chain = ChannelIdHistory();
  return chain.empty() ? ~0ull : chain.front();
}

std::vector<size_t> CutDownPositions(int32_t index, size_t count, int32_t sources, int32_t groups) {
  std::vector<size_t> positions;
  if (index == -1) {
    for (size_t position = 0; position < count; ++position) positions.push_back(position);
  } else if (index >= 0) {
    // The sources of a multi-source broadcast repeat in every group of the list.
    const size_t stride = static_cast<size_t>(std::max(1, sources));
    for (size_t group = 0; group < static_cast<size_t>(std::max(1, groups)); ++group) {
      const size_t position = stride * group + static_cast<size_t>(index);
      if (position >= count) break;
      positions.push_back(position);
    }
  }
  return positions;
}

void CQVLChannel::CutDown(int32_t index) {
  WEX_LOG_INFO("start(idx=%d)", index);
  CQVLCaster* caster = caster_.load();
  if (caster == nullptr && subChannels_.empty()) {
    CQVLPeerParents* parents = Parents();
    if (parents != nullptr && !parents->IsAlreadyStopped()) parents->CutDownAll();
  } else {
    if (caster != nullptr && (index == -1 || index == 0)) caster->SetForcedDown();
    if (subChannelLock_) {
      MutexHold hold(*subChannelLock_);
      for (size_t position : CutDownPositions(index, subChannels_.size(), castCount_, rowCount_)) {
        CQVLChannel* sub = subChannels_[position].get();
        if (sub != nullptr && sub->Caster() != nullptr) sub->Caster()->SetForcedDown();
      }
    }
  }
  WEX_LOG_INFO("end");
}

const char* CQVLChannel::EntryPassword() {
  std::string current = Password();
  std::lock_guard hold(entryPasswordLock_);
  // A text once handed out is never changed or freed before the channel: the host may
  // still read it. A new text is kept only when the password changed, and only so many.
  constexpr size_t kMaxKeptPasswords = 64;
  if (entryPasswords_.empty() ||
      (*entryPasswords_.back() != current && entryPasswords_.size() < kMaxKeptPasswords)) {
    entryPasswords_.push_back(std::make_unique<std::string>(std::move(current)));
  }
  return entryPasswords_.back()->c_str();
}

}  // namespace qvl
