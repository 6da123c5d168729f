// vesk::SessionOpening: keeps a peer session's opening in order on the way out. The
// accepting side's scheduler queues the session's first announcements (HAVE, PHAVE) right
// behind its handshake answer, but the channel hands its messages to the peer manager
// from several lanes at once, so an announcement could reach the wire before the answer
// and the peer, whose session is not open yet, would drop it. Until the answer to a peer
// has gone to the peer manager, what else goes to that not yet established peer is held
// here and released right behind the answer. Owned by the channel, which calls it under
// one lock of its own; no I/O.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "msg/message.h"

namespace vesk {

class SessionOpening {
 public:
  // Held messages per peer at most; beyond, the newest are dropped.
  static constexpr size_t kMaxHeld = 256;

  // The messages to hand on now, in order, for one outgoing message of `id` to `peer`
  // (`established`: the peer's session as the peer manager sees it).
  std::vector<Message> Route(Message message, const std::string& peer, bool established);
  // The peer went: what was held for it goes too.
  void Forget(const std::string& peer);

  size_t held_count(const std::string& peer) const;

 private:
  std::set<std::string> answered_;
  std::map<std::string, std::vector<Message>> held_;
};

}  // namespace vesk
