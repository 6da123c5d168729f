// The peer connection's state machine, cell by cell, from one table.
#include "peer/peer_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk {
namespace {

using A = PeerAction;
using E = PeerEventKind;

// These are the starting states of the table, and some serve as expected results too. Connecting
// and established are the same type, state::Connected, and differ only in its flag, so a
// comparison has to look at the flag as well as the type.
const PeerState kDisconnected = state::Disconnected{};
const PeerState kConnecting = state::Connected{false};
const PeerState kEstablished = state::Connected{true};
// The code 1001 differs from the 1002 that the events carry, so a second unchoke that replaced the
// first code would be noticed.
const PeerState kUnchoked = state::Unchoked{1001};
const PeerState kShutdown = state::Shutdown{};
const PeerState kClosed = state::Closed{};

// One row is one call: in this state, on this event, expect this action and this next state. An
// empty `next` means that the transition names no new state, which is not the same as naming the
// current one: a repeated handshake in the established state must return kEstablished.
struct Case {
  const char* name;
  PeerState state;
  E event;
  A action;
  std::optional<PeerState> next;
};

// Unchoke events carry the code 1002 in every row.
const Case kCases[] = {
    {"disconnected connect", kDisconnected, E::Connect, A::Connect, kConnecting},
    {"disconnected accept", kDisconnected, E::Accept, A::TakeSocket, kConnecting},
    {"disconnected handshake", kDisconnected, E::HandshakeDone, A::None, std::nullopt},
    {"disconnected shutdown", kDisconnected, E::Shutdown, A::None, std::nullopt},
    {"disconnected close", kDisconnected, E::Close, A::None, std::nullopt},
    {"disconnected unchoke", kDisconnected, E::Unchoke, A::None, std::nullopt},

    {"connecting connect", kConnecting, E::Connect, A::None, std::nullopt},
    {"connecting accept", kConnecting, E::Accept, A::None, std::nullopt},
    {"connecting handshake", kConnecting, E::HandshakeDone, A::None, kEstablished},
    {"connecting shutdown", kConnecting, E::Shutdown, A::ShutdownSend, kShutdown},
    {"connecting close", kConnecting, E::Close, A::CloseSocket, kClosed},
    // Not yet established: the socket stays open so that the refusal can go out.
    {"connecting unchoke", kConnecting, E::Unchoke, A::None, PeerState(state::Unchoked{1002})},

    {"established handshake again", kEstablished, E::HandshakeDone, A::None, kEstablished},
    {"established shutdown", kEstablished, E::Shutdown, A::ShutdownSend, kShutdown},
    {"established close", kEstablished, E::Close, A::CloseSocket, kClosed},
    {"established unchoke", kEstablished, E::Unchoke, A::CloseSocket, PeerState(state::Unchoked{1002})},
    {"established connect", kEstablished, E::Connect, A::None, std::nullopt},

    {"unchoked connect", kUnchoked, E::Connect, A::None, std::nullopt},
    {"unchoked accept", kUnchoked, E::Accept, A::None, std::nullopt},
    {"unchoked handshake", kUnchoked, E::HandshakeDone, A::None, std::nullopt},
    {"unchoked shutdown", kUnchoked, E::Shutdown, A::ShutdownSend, std::nullopt},
    {"unchoked close", kUnchoked, E::Close, A::CloseSocket, std::nullopt},
    {"unchoked unchoke keeps first code", kUnchoked, E::Unchoke, A::None, std::nullopt},

    {"shutdown connect", kShutdown, E::Connect, A::None, std::nullopt},
    {"shutdown handshake", kShutdown, E::HandshakeDone, A::None, std::nullopt},
    {"shutdown shutdown", kShutdown, E::Shutdown, A::None, std::nullopt},
    {"shutdown close", kShutdown, E::Close, A::CloseSocket, kClosed},
    {"shutdown unchoke", kShutdown, E::Unchoke, A::None, PeerState(state::Unchoked{1002})},

    {"closed connect", kClosed, E::Connect, A::None, std::nullopt},
    {"closed accept", kClosed, E::Accept, A::None, std::nullopt},
    {"closed shutdown", kClosed, E::Shutdown, A::None, std::nullopt},
    {"closed close", kClosed, E::Close, A::None, std::nullopt},
    {"closed unchoke", kClosed, E::Unchoke, A::None, PeerState(state::Unchoked{1002})},
};

TEST(PeerStateTest, EveryCellOfTheTable) {
  for (const Case& c : kCases) {
    // The code is passed with every event, though only the unchoke rows expect to find it in the
    // next state.
    const PeerTransition t = DecidePeerTransition(c.state, c.event, 1002);
    EXPECT_EQ(t.action, c.action) << c.name;
    // Whether there is a next state is compared first. The values are read only if both sides have
    // one, so a mismatch is reported by name and an empty optional is never dereferenced.
    EXPECT_EQ(t.next.has_value(), c.next.has_value()) << c.name;
    if (t.next && c.next) {
      EXPECT_TRUE(*t.next == *c.next) << c.name << ": got " << PeerStateName(*t.next);
    }
  }
}

TEST(PeerStateTest, NamesAndCountedStates) {
  // The two flags are separate questions. A connection still in its handshake counts as connected
  // but not as established, and an unchoked one counts as neither, even though its socket may
  // still be open to send the refusal. The name also tells the two Connected states apart.
  struct Row {
    PeerState state;
    const char* name;
    bool connected;
    bool established;
  };
  const Row rows[] = {
      {kDisconnected, "Disconnected", false, false}, {kConnecting, "Connected", true, false},
      {kEstablished, "Established", true, true},     {kUnchoked, "Unchoked", false, false},
      {kShutdown, "Shutdown", false, false},         {kClosed, "Closed", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(PeerStateName(r.state), r.name);
    EXPECT_EQ(IsConnectedState(r.state), r.connected) << r.name;
    EXPECT_EQ(IsEstablishedState(r.state), r.established) << r.name;
  }
}

}  // namespace
}  // namespace vesk
