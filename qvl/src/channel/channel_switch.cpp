// What a switch keeps on the channel: the chain of channels switched through, where the
// new channel starts, and the actions the exports take on a running channel.
#include "channel/caster.h"
#include "channel/channel.h"
#include "tree/peer_parents.h"
#include "wex/file_log.h"

namespace qvl {

std::vector<uint64_t> CQVLChannel::ChannelChain() {
  std::lock_guard hold(chainLock_);
  return channelChain_;
}

void CQVLChannel::SetChannelChain(std::vector<uint64_t> chain) {
  std::lock_guard hold(chainLock_);
  channelChain_ = std::move(chain);
}

uint64_t CQVLChannel::FirstChainId() {
  std::lock_guard hold(chainLock_);
  return channelChain_.empty() ? ~0ull : channelChain_.front();
}

void CQVLChannel::CutDown(uint32_t source) {
  WEX_LOG_INFO("start:ch=%lld,src=%u", static_cast<long long>(OwnChID()), source);
  CQVLCaster* caster = caster_.load();
  if (caster == nullptr && subChannels_.empty()) {
    if (CQVLPeerParents* parents = Parents()) parents->CutDownAll();
  } else if (source == 0 && caster != nullptr) {
    caster->SetForcedDown();
  } else if (CQVLChannel* sub = SubChannelAt(source); sub != nullptr && sub->Caster() != nullptr) {
    sub->Caster()->SetForcedDown();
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
