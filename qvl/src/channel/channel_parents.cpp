// The channel as its parent set and its sub-stream monitors see it: restoring one
// sub-stream through the candidates and the parent set.
#include <algorithm>

#include "channel/channel.h"
#include "result_codes.h"
#include "tree/peer_parents.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

// The monitors know the channel only through this adapter, which forwards both calls. It keeps a
// bare pointer, so the channel must outlive every monitor that was handed the adapter.
class ChannelRestorer : public SubStreamRestoreChannel {
 public:
  explicit ChannelRestorer(CQVLChannel* channel) : channel_(channel) {}
  const CQVLSysParam& Params() override { return channel_->Params(); }
  uint32_t RestoreChannel(CQVLInStream* in_stream, int mode, const std::vector<const CQVLPeer*>& excluded) override {
    return channel_->RestoreChannel(in_stream, mode, excluded);
  }

 private:
  CQVLChannel* const channel_;
};

}  // namespace

// Returns the result of the first step that fails. When the candidate search fails, RestoreParent
// is not called and the sub-stream stays as it was.
uint32_t CQVLChannel::RestoreChannel(CQVLInStream* in_stream, int mode, const std::vector<const CQVLPeer*>& excluded) {
  if (IsAlreadyStopped(this)) return kResultAlreadyStopped;
  if (in_stream == nullptr || !parents_) return kResultInvalidArgument;
  const int64_t seq = RestoreStartSequence(in_stream->final_sequence(), SubStreamCount(), InitialRequestSequence());
  WEX_LOG_INFO("start:idx=%d,seq=%lld", in_stream->index(), static_cast<long long>(seq));
  // The gap is in units of 100 ns, so the division gives whole seconds. Three are taken off and
  // the rest is held within 1 to 3: a gap of 5.9 s gives 5 - 3 = 2, a gap of 2 s gives 1 and a gap
  // of 10 s gives 3.
  const int32_t queue_seconds =
      std::clamp(static_cast<int32_t>(mediaQueue_.GetQueueTimeGap(1) / 10'000'000) - 3, 1, 3);
  CQVLInStream::ParentIdentity current = in_stream->Parent();
  // Describes the sub-stream's present parent by its identity alone; it goes to the search
  // separately from the caller's excluded peers.
  CQVLPeer avoided(this, clock_);
  avoided.ipv4 = current.ipv4;
  avoided.ipv6 = current.ipv6;
  avoided.port = current.port;
  avoided.channelId = current.channel_id;
  avoided.peerId = current.session_id;
  std::vector<std::unique_ptr<CQVLPeer>> found;
  uint32_t result = kResultOk;
  if (candidates_) {
    result = candidates_->GetCandidateEx(in_stream->index(), seq, queue_seconds, &avoided, &found, mode, &excluded, -1,
                                         GetMaxDepth());
    if (result != kResultOk) WEX_LOG_ERROR("error[0x%08X]:get candidate", result);
  } else {
    found.push_back(std::make_unique<CQVLPeer>(server_));  // no candidate list: the server
  }
  if (result == kResultOk) {
    // These pointers borrow from found, which has to stay alive and unchanged until RestoreParent
    // returns.
    std::vector<const CQVLPeer*> candidates;
    for (const auto& peer : found) candidates.push_back(peer.get());
    result = parents_.load()->RestoreParent(in_stream, candidates);
    if (result != kResultOk) WEX_LOG_ERROR("error[0x%08X]:restore stream", result);
  }
  if (result == kResultOk) SelfNotify(false);
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

// Safe to call again: the restorer is made once and kept, and a non-empty monitor list ends the
// call, so no sub-stream gets a second monitor.
void CQVLChannel::StartSubStreamMonitors() {
  std::lock_guard hold(monitorsLock_);
  if (!restorer_) restorer_ = std::make_unique<ChannelRestorer>(this);
  if (!subStreamMonitors_.empty()) return;
  for (auto& stream : inStreams_) {
    auto monitor = std::make_unique<SubStreamMonitor>(stream.get(), restorer_.get(), clock_);
    monitor->Start();  // the channel streams on without it
    subStreamMonitors_.push_back(std::move(monitor));
  }
}

// The list is swapped out under the lock and joined outside it, so a slow join does not hold up
// other users of monitorsLock_. A second call finds an empty list and returns at once.
void CQVLChannel::StopSubStreamMonitors() {
  std::vector<std::unique_ptr<SubStreamMonitor>> monitors;
  {
    std::lock_guard hold(monitorsLock_);
    monitors.swap(subStreamMonitors_);
  }
  for (auto& monitor : monitors) monitor->StopAndJoin();
}

// A channel that has no parent set yet counts as server-only.
bool CQVLChannel::IsServerOnly() {
  CQVLPeerParents* parents = parents_.load();
  return parents == nullptr || parents->IsServerOnly();
}

}  // namespace qvl
