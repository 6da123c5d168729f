#include "channel/session_opening.h"

#include <utility>

namespace vesk {
namespace {

// Peer message ids of the handshake and of the session's end: never held.
constexpr uint16_t kHandshakeRequest = 0;
constexpr uint16_t kHandshakeResponse = 1;
constexpr uint16_t kHandshakeRefusal = 2;
constexpr uint16_t kSessionClose = 5;

}  // namespace

std::vector<Message> SessionOpening::Route(Message message, const std::string& peer, bool established) {
  std::vector<Message> out;
  if (message.id == kHandshakeResponse) {
    answered_.insert(peer);
    out.push_back(std::move(message));
    if (auto held = held_.find(peer); held != held_.end()) {
      for (Message& waiting : held->second) out.push_back(std::move(waiting));
      held_.erase(held);
    }
    return out;
  }
  const bool session_message = message.id == kHandshakeRequest || message.id == kHandshakeRefusal ||
                               message.id == kSessionClose;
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

size_t SessionOpening::held_count(const std::string& peer) const {
  auto held = held_.find(peer);
  return held == held_.end() ? 0 : held->second.size();
}

}  // namespace vesk
