// The peer connection's state machine as data: five states, six events, and for each
// pair what the connection must do and which state follows. No I/O here; vesk::Peer
// runs the actions on its socket and stores the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace vesk {

namespace state {
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
// `established` turns true once the handshake completed.
struct Connected {
  bool established = false;
  bool operator==(const Connected&) const = default;
};
// Cut off or refused with a code of the catalogue; final.
struct Unchoked {
  uint32_t code = 0;
  bool operator==(const Unchoked&) const = default;
};
// Our sending direction is shut down; receiving goes on until the remote end closes.
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
}  // namespace state

using PeerState = std::variant<state::Disconnected, state::Connected, state::Unchoked, state::Shutdown, state::Closed>;

enum class PeerEventKind : uint8_t { Connect, Accept, HandshakeDone, Shutdown, Close, Unchoke };

// What the connection does on its socket for one transition.
enum class PeerAction : uint8_t {
  None,
  Connect,       // run the connect attempts; `next` holds on success, Closed otherwise
  TakeSocket,    // adopt the accepted socket and start receiving
  ShutdownSend,  // shut down our sending direction (errors ignored)
  CloseSocket,   // close the socket
};

struct PeerTransition {
  PeerAction action = PeerAction::None;
  std::optional<PeerState> next;  // nothing: the state stays as it is
};

// The transition for `event` in `state`. `unchoke_code` is the code of an Unchoke event.
PeerTransition DecidePeerTransition(const PeerState& state, PeerEventKind event, uint32_t unchoke_code = 0);

// "Disconnected", "Connected" (not established), "Established", "Unchoked", "Shutdown",
// "Closed": the names logs and the status report show.
std::string_view PeerStateName(const PeerState& state);

// Connected, established or not: what the manager counts as a connected peer.
inline bool IsConnectedState(const PeerState& state) { return std::holds_alternative<state::Connected>(state); }
inline bool IsEstablishedState(const PeerState& state) {
  const auto* connected = std::get_if<state::Connected>(&state);
  return connected != nullptr && connected->established;
}

}  // namespace vesk
