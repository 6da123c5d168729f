// The channel's side of the start-up's retry of sub-streams whose first parent did not
// open (viewer_startup.cpp has the attempts).
#include <algorithm>

#include "channel/channel.h"
#include "tree/peer_parents.h"

namespace qvl {

void CQVLChannel::StartParentSet() {
  if (CQVLPeerParents* parents = parents_.load()) parents->Start();
}

// Answers indexes, not positions, in the order of inStreams_. Without a parent set every
// sub-stream is missing.
std::vector<int32_t> CQVLChannel::StreamsWithoutParent() {
  std::vector<int32_t> missing;
  CQVLPeerParents* parents = parents_.load();
  for (auto& stream : inStreams_) {
    if (!parents || !parents->Carries(stream->index())) missing.push_back(stream->index());
  }
  return missing;
}

// Whole seconds, rounded toward zero: a gap of 2.9 s gives 2.
int64_t CQVLChannel::QueueGapSeconds() { return mediaQueue_.GetQueueTimeGap(1) / 10000000; }

// The search's result code is not passed on; the caller judges by the peers returned, and an empty
// list means there is nothing to try.
std::vector<std::unique_ptr<CQVLPeer>> CQVLChannel::RetryCandidates(int64_t from, int32_t queue_seconds, int32_t mode,
                                                                    int32_t depth, int32_t count) {
  std::vector<std::unique_ptr<CQVLPeer>> found;
  if (!candidates_) return found;
  if (CQVLPeerParents* parents = parents_.load()) parents->gcParentList();
  // This copy owns the peers that excluded points to, so it must outlive the search and must not
  // grow once the pointers are taken.
  const std::vector<CQVLPeer> failed = NotifiedPeers();
  std::vector<const CQVLPeer*> excluded;
  for (const CQVLPeer& peer : failed) excluded.push_back(&peer);
  candidates_->GetCandidateEx(-1, from, queue_seconds, nullptr, &found, mode, &excluded, count, depth);
  return found;
}

// The lists pair by position: streams[0] opens from parents[0], and so on. Every index is looked
// up before anything opens, so one unknown index rejects the whole call without side effects.
uint32_t CQVLChannel::OpenStreamsFrom(const std::vector<int32_t>& streams, const std::vector<const CQVLPeer*>& parents,
                                      int64_t from) {
  if (!parents_ || streams.size() != parents.size()) return kResultInvalidArgument;
  std::vector<CQVLInStream*> in_streams;
  for (int32_t index : streams) {
    auto it = std::find_if(inStreams_.begin(), inStreams_.end(),
                           [index](const auto& stream) { return stream->index() == index; });
    if (it == inStreams_.end()) return kResultInvalidArgument;
    in_streams.push_back(it->get());
  }
  // The result is held back until after the monitor check, which goes by the parents the
  // sub-streams really have and not by this code.
  const uint32_t result = parents_.load()->OpenStream(in_streams, parents, from);
  // Once every sub-stream has its parent the monitors watch them, as after a first opening.
  if (StreamsWithoutParent().empty()) StartSubStreamMonitors();
  return result;
}

}  // namespace qvl
