/*
 * Judges handshake messages and answers with codes, leaving the sending and the map changes to the
 * caller. An acceptor's answer is built from ReadHandshakeRequest, JudgeKnownPeer and
 * JudgeRefusedEntry, each covering a different source of refusal; the requester's side uses
 * ReadHandshakeResponse and ReadRefusalCode. A payload that did not decode arrives as an empty
 * optional and ends as InvalidMessage unless an earlier check refuses first.
 */
#include "peer/handshake.h"

#include <array>
#include <utility>

#include "msg/message.h"
#include "peer/peer_name_check.h"

namespace vesk {

RequestReading ReadHandshakeRequest(std::span<const uint8_t> payload, const std::optional<Message>& decoded,
                                    const RequestContext& context) {
  RequestReading reading;
  // The first failing check decides the code, so a full engine answers MaxConnection even to a
  // malformed request. A max_connection of 0 refuses everyone.
  if (context.established_peers >= context.max_connection) {
    reading.code = PeerErrorCode::MaxConnection;
    return reading;
  }
  reading.code = CheckRequestVersion(payload, context.own_version);
  if (reading.code != PeerErrorCode::NoError) return reading;
  std::optional<HandshakeRequest> request = decoded ? DecodeHandshakeRequest(*decoded) : std::nullopt;
  if (!request) {
    reading.code = PeerErrorCode::InvalidMessage;
    return reading;
  }
  if (request->channel_id != context.channel_id) {
    reading.code = PeerErrorCode::InvalidChannel;
    return reading;
  }
  const std::array<std::string_view, 1> channels{context.channel_id};
  if (!IsAcceptablePeerId(request->client_id, channels)) {
    reading.code = PeerErrorCode::InvalidMessage;
    return reading;
  }
  // Moved out last, since the checks above still read the request.
  reading.fields = std::move(request);
  return reading;
}

std::optional<uint32_t> JudgeKnownPeer(const std::optional<KnownPeer>& found, bool refuse_unchoked_peer) {
  if (!found) return std::nullopt;
  if (found->state == PeerStateKind::Connected) return static_cast<uint32_t>(PeerErrorCode::AlreadyConnected);
  if (found->state == PeerStateKind::Unchoked && refuse_unchoked_peer) return found->unchoke_code;
  return std::nullopt;
}

RefusedEntryVerdict JudgeRefusedEntry(std::optional<uint32_t> stored, bool refuse_unchoked_peer,
                                      bool forgive_unchoked_peer) {
  RefusedEntryVerdict verdict;
  if (!stored) return verdict;
  // Refusing takes precedence over forgiving. With both off, the peer is accepted and its entry
  // stays in the table.
  if (refuse_unchoked_peer) {
    verdict.code = *stored;
  } else if (forgive_unchoked_peer) {
    verdict.erase = true;
  }
  return verdict;
}

ResponseReading ReadHandshakeResponse(const std::optional<Message>& decoded, std::string_view dialled_id) {
  ResponseReading reading;
  reading.fields = decoded ? DecodeHandshakeResponse(*decoded) : std::nullopt;
  if (!reading.fields) {
    reading.code = PeerErrorCode::InvalidMessage;
  } else if (reading.fields->client_id != dialled_id) {
    reading.code = PeerErrorCode::InvalidPeerId;
  }
  return reading;
}

uint32_t ReadRefusalCode(const std::optional<Message>& decoded) {
  std::optional<uint32_t> code = decoded ? DecodeRefusal(*decoded) : std::nullopt;
  return code.value_or(static_cast<uint32_t>(PeerErrorCode::InvalidMessage));
}

}  // namespace vesk
