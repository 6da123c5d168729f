// CQVLPeerParents: the parent links of a viewer channel. For now a viewer takes the
// channel server as the parent of every sub-stream: one link to the server carries them
// all. The set owns its links; the channel and its in-streams outlive them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "channel/in_stream.h"
#include "tree/peer.h"
#include "tree/peer_parent.h"

namespace qvl {

class CQVLPeerParents {
 public:
  explicit CQVLPeerParents(ParentLinkChannel* channel) : channel_(channel) {}
  // Stops and joins every link.
  ~CQVLPeerParents() { Stop(); }
  CQVLPeerParents(const CQVLPeerParents&) = delete;
  CQVLPeerParents& operator=(const CQVLPeerParents&) = delete;

  // Opens a link to `server` carrying every in-stream, served from `initial_seq`; the
  // chosen parents are not used yet (every sub-stream comes from the server). 0, or the
  // link's failure (the dead link is dropped).
  uint32_t OpenParents(const std::vector<std::unique_ptr<CQVLPeer>>& chosen, const CQVLPeer& server,
                       const std::vector<CQVLInStream*>& in_streams, int64_t initial_seq);
  // Whether a live link carries sub-stream `index`.
  bool Carries(int index);
  size_t Count();
  // Every live link asks again for its sub-streams (the viewer's audio-only or
  // video-only flag changed).
  void UpdateAllSubStream();
  // Stops every link, then waits for their threads. Not from a link's own thread.
  void Stop();

 private:
  ParentLinkChannel* const channel_;
  std::mutex lock_;  // around links_
  std::vector<std::unique_ptr<CQVLPeerParent>> links_;
};

}  // namespace qvl
