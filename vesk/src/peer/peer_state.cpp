/*
 * Answers what a peer connection must do for an event, and which state follows, from its arguments
 * alone. DecidePeerTransition picks a function by the current state; that function switches on the
 * event and replies through Stay, Act or Go. Events a state does not list end in Stay, so a
 * Connect on a connected peer does nothing.
 */
#include "peer/peer_state.h"

namespace vesk {
namespace {

PeerTransition Stay() { return {}; }
PeerTransition Act(PeerAction action) { return {action, std::nullopt}; }
// Fills `next` even if it equals the current state, which is how a repeated HandshakeDone differs
// from Stay.
PeerTransition Go(PeerAction action, PeerState next) { return {action, std::move(next)}; }

// An Unchoke that comes before Connect or Accept falls to the default, and its code is not kept.
PeerTransition FromDisconnected(PeerEventKind event) {
  switch (event) {
    case PeerEventKind::Connect:
      return Go(PeerAction::Connect, state::Connected{false});
    case PeerEventKind::Accept:
      return Go(PeerAction::TakeSocket, state::Connected{false});
    default:
      return Stay();
  }
}

PeerTransition FromConnected(const state::Connected& connected, PeerEventKind event, uint32_t code) {
  switch (event) {
    case PeerEventKind::HandshakeDone:
      // Also when it already was established: the change is shown again.
      return Go(PeerAction::None, state::Connected{true});
    case PeerEventKind::Shutdown:
      return Go(PeerAction::ShutdownSend, state::Shutdown{});
    case PeerEventKind::Close:
      return Go(PeerAction::CloseSocket, state::Closed{});
    case PeerEventKind::Unchoke:
      // A connection still in its handshake is left open: the refusal still has to go out.
      return Go(connected.established ? PeerAction::CloseSocket : PeerAction::None, state::Unchoked{code});
    default:
      return Stay();
  }
}

// No case gives a next state, so the first code stays: Unchoked{5} that receives an Unchoke with 7
// still holds 5. Close must still act because a refusal during the handshake left the socket open.
PeerTransition FromUnchoked(PeerEventKind event) {
  switch (event) {
    case PeerEventKind::Shutdown:
      return Act(PeerAction::ShutdownSend);
    case PeerEventKind::Close:
      return Act(PeerAction::CloseSocket);
    default:
      return Stay();
  }
}

PeerTransition FromShutdown(PeerEventKind event, uint32_t code) {
  switch (event) {
    case PeerEventKind::Close:
      return Go(PeerAction::CloseSocket, state::Closed{});
    case PeerEventKind::Unchoke:
      // Records the code without touching the socket; a later Close goes through FromUnchoked,
      // which asks for the closing.
      return Go(PeerAction::None, state::Unchoked{code});
    default:
      return Stay();
  }
}

PeerTransition FromClosed(PeerEventKind event, uint32_t code) {
  if (event == PeerEventKind::Unchoke) return Go(PeerAction::None, state::Unchoked{code});
  return Stay();
}

}  // namespace

PeerTransition DecidePeerTransition(const PeerState& state, PeerEventKind event, uint32_t unchoke_code) {
  if (std::holds_alternative<state::Disconnected>(state)) return FromDisconnected(event);
  if (const auto* connected = std::get_if<state::Connected>(&state)) return FromConnected(*connected, event, unchoke_code);
  if (std::holds_alternative<state::Unchoked>(state)) return FromUnchoked(event);
  if (std::holds_alternative<state::Shutdown>(state)) return FromShutdown(event, unchoke_code);
  return FromClosed(event, unchoke_code);
}

std::string_view PeerStateName(const PeerState& state) {
  if (std::holds_alternative<state::Disconnected>(state)) return "Disconnected";
  if (const auto* connected = std::get_if<state::Connected>(&state)) {
    return connected->established ? "Established" : "Connected";
  }
  if (std::holds_alternative<state::Unchoked>(state)) return "Unchoked";
  if (std::holds_alternative<state::Shutdown>(state)) return "Shutdown";
  return "Closed";
}

}  // namespace vesk
