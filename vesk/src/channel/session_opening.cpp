/*
 * Sorts each outgoing message into pass, hold or release by its id and by what already went to
 * that peer. Route marks a peer as answered at its HSRES and passes everything after it; Forget
 * removes the mark, so the peer's next session holds again.
 */
#include "channel/session_opening.h"

#include <utility>

#include "peer/peer_message.h"

namespace vesk {
namespace {

bool Is(const Message& message, PeerMessageType type) { return message.id == static_cast<uint16_t>(type); }

}  // namespace

std::vector<Message> SessionOpening::Route(Message message, const std::string& peer, bool established) {
  std::vector<Message> out;
  if (Is(message, PeerMessageType::HSRES)) {
    answered_.insert(peer);
    out.push_back(std::move(message));
    if (auto held = held_.find(peer); held != held_.end()) {
      for (Message& waiting : held->second) out.push_back(std::move(waiting));
      held_.erase(held);
    }
    return out;
  }
  // The handshake and the session's end are never held.
  const bool session_message = Is(message, PeerMessageType::HSREQ) || Is(message, PeerMessageType::HSREF) ||
                               Is(message, PeerMessageType::CLOSE);
  // The answered mark is needed beside `established`, which can still be false for messages that
  // closely follow the answer.
  if (session_message || established || answered_.count(peer) != 0) {
    out.push_back(std::move(message));
    return out;
  }
  std::vector<Message>& held = held_[peer];
  if (held.size() < kMaxHeld) held.push_back(std::move(message));
  return out;
}

void SessionOpening::Forget(const std::string& peer) {
  answered_.erase(peer);
  held_.erase(peer);
}

// Looks up with find, since operator[] would create an empty entry for an unknown peer.
size_t SessionOpening::held_count(const std::string& peer) const {
  auto held = held_.find(peer);
  return held == held_.end() ? 0 : held->second.size();
}

}  // namespace vesk
