// The handshake's decisions, free of sockets and locks: what an acceptor answers to an
// HSREQ, what a requester answers to an HSRES, and which code a received HSREF carries.
// The peer manager gathers the inputs (counts, lookups in its maps) and applies the
// outcome; these functions only read bytes and values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "msg/message.h"
#include "peer/choking.h"
#include "peer/peer_message.h"

namespace vesk {

// What the acceptor knows when an HSREQ arrives.
struct RequestContext {
  std::size_t established_peers = 0;  // established peers of the peers-by-id map
  uint32_t max_connection = 0;
  uint16_t own_version = 0;
  std::string_view channel_id;
};

struct RequestReading {
  PeerErrorCode code = PeerErrorCode::NoError;
  // Set once the request was read far enough to name the peer: with NoError only, so a
  // refused request never names the connection.
  std::optional<HandshakeRequest> fields;
};

// Steps that need nothing but the request: the connection limit, the version (from the
// raw payload, before anything decoded is looked at), the request's arguments
// (DecodeHandshakeRequest over `decoded`, the payload as Message::Deserialize read it;
// nothing when it did not), the channel, and the client id's form. An id that could pass
// for an internal component, or is not a client id at all, is InvalidMessage.
RequestReading ReadHandshakeRequest(std::span<const uint8_t> payload, const std::optional<Message>& decoded,
                                    const RequestContext& context);

// An earlier connection found under the requester's id.
struct KnownPeer {
  PeerStateKind state = PeerStateKind::Disconnected;
  uint32_t unchoke_code = 0;  // when Unchoked
};

// The answer from an earlier connection of the same id: AlreadyConnected while it is
// connected; its own code while it is cut off and refusing is on; else nothing.
std::optional<uint32_t> JudgeKnownPeer(const std::optional<KnownPeer>& found, bool refuse_unchoked_peer);

struct RefusedEntryVerdict {
  uint32_t code = 0;   // 0: accept
  bool erase = false;  // forgive: take the entry out of the refused table
};
// The answer from the refused table's entry for the id (nothing: no entry).
RefusedEntryVerdict JudgeRefusedEntry(std::optional<uint32_t> stored, bool refuse_unchoked_peer,
                                      bool forgive_unchoked_peer);

struct ResponseReading {
  PeerErrorCode code = PeerErrorCode::NoError;
  std::optional<HandshakeResponse> fields;  // set when the response decoded
};
// The requester's test of an HSRES (the decoded payload, as above): InvalidMessage when
// DecodeHandshakeResponse refuses it, InvalidPeerId when the id is not the one dialled.
ResponseReading ReadHandshakeResponse(const std::optional<Message>& decoded, std::string_view dialled_id);

// The code of a received HSREF (DecodeRefusal), InvalidMessage when it has none.
uint32_t ReadRefusalCode(const std::optional<Message>& decoded);

}  // namespace vesk
