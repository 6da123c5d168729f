/*
 * Supports the retry loop of the viewer start-up: it finds the sub-streams that no parent carries,
 * selects replacement peers and opens the streams from them. Sub-streams are identified by their
 * index, and the parent set decides which ones are still missing. When an opening leaves none
 * missing, the sub-stream monitors are started.
 */
#include "channel/startup_retry_view.h"

#include <algorithm>

#include "tree/peer_parents.h"

namespace qvl {

void CQVLChannel::StartupRetryView::StartParentSet() {
  if (CQVLPeerParents* parents = channel_.parents_.load()) parents->Start();
}

std::vector<int32_t> CQVLChannel::StartupRetryView::StreamsWithoutParent() {
  std::vector<int32_t> missing;
  CQVLPeerParents* parents = channel_.parents_.load();
  for (auto& stream : channel_.inStreams_) {
    // Without a parent set every sub-stream counts as missing.
    if (!parents || !parents->Carries(stream->index())) missing.push_back(stream->index());
  }
  return missing;
}

// The queue's gap is divided by ten million and the fraction dropped, so 25,000,000 gives 2.
int64_t CQVLChannel::StartupRetryView::QueueGapSeconds() { return channel_.mediaQueue_.GetQueueTimeGap(1) / 10000000; }

std::vector<std::unique_ptr<CQVLPeer>> CQVLChannel::StartupRetryView::RetryCandidates(int64_t from,
                                                                                      int32_t queue_seconds,
                                                                                      int32_t mode, int32_t depth,
                                                                                      int32_t count) {
  std::vector<std::unique_ptr<CQVLPeer>> found;
  if (!channel_.candidates_) return found;
  if (CQVLPeerParents* parents = channel_.parents_.load()) parents->gcParentList();
  // A local copy that has to live until the selection returns, because the exclusion list points
  // into it. It must not grow once the pointers are taken.
  const std::vector<CQVLPeer> failed = channel_.NotifiedPeers();
  std::vector<const CQVLPeer*> excluded;
  for (const CQVLPeer& peer : failed) excluded.push_back(&peer);
  // The result code is not passed on; the caller goes by whether the list is empty.
  channel_.candidates_->GetCandidateEx(-1, from, queue_seconds, nullptr, &found, mode, &excluded, count, depth);
  return found;
}

uint32_t CQVLChannel::StartupRetryView::OpenStreamsFrom(const std::vector<int32_t>& streams,
                                                        const std::vector<const CQVLPeer*>& parents, int64_t from) {
  // Streams and parents are paired by position, so lists of different length are refused.
  if (!channel_.parents_ || streams.size() != parents.size()) return kResultInvalidArgument;
  std::vector<CQVLInStream*> in_streams;
  for (int32_t index : streams) {
    auto it = std::find_if(channel_.inStreams_.begin(), channel_.inStreams_.end(),
                           [index](const auto& stream) { return stream->index() == index; });
    // One unknown index refuses the whole call, before any stream is opened.
    if (it == channel_.inStreams_.end()) return kResultInvalidArgument;
    in_streams.push_back(it->get());
  }
  const uint32_t result = channel_.parents_.load()->OpenStream(in_streams, parents, from);
  // Once every sub-stream has its parent the monitors watch them, as after a first opening.
  if (StreamsWithoutParent().empty()) channel_.StartSubStreamMonitors();
  return result;
}

}  // namespace qvl
