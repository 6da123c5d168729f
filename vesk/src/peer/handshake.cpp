#include "peer/handshake.h"

#include <array>
#include <variant>

#include "msg/message.h"
#include "peer/peer_name_check.h"

namespace vesk {
namespace {

template <typename T>
bool TakeFromEnd(Message& message, T& out) {
  if (message.args.empty()) return false;
  T* value = std::get_if<T>(&message.args.back());
  if (value == nullptr) return false;
  out = std::move(*value);
  message.args.pop_back();
  return true;
}

}  // namespace

RequestReading ReadHandshakeRequest(std::span<const uint8_t> payload, const RequestContext& context) {
  RequestReading reading;
  if (context.established_peers >= context.max_connection) {
    reading.code = PeerErrorCode::MaxConnection;
    return reading;
  }
  reading.code = CheckRequestVersion(payload, context.own_version);
  if (reading.code != PeerErrorCode::NoError) return reading;
  auto message = Message::Deserialize(payload);
  if (!message) {
    reading.code = PeerErrorCode::InvalidMessage;
    return reading;
  }
  RequestFields fields;
  Bytes public_key;
  if (!TakeFromEnd(*message, fields.listening_port) || !TakeFromEnd(*message, fields.start_index) ||
      !TakeFromEnd(*message, fields.client_id) || !TakeFromEnd(*message, public_key) ||
      !TakeFromEnd(*message, fields.channel_id)) {
    reading.code = PeerErrorCode::InvalidMessage;
    return reading;
  }
  fields.public_key_length = public_key.size();
  if (fields.channel_id != context.channel_id) {
    reading.code = PeerErrorCode::InvalidChannel;
    return reading;
  }
  const std::array<std::string_view, 1> channels{context.channel_id};
  if (!IsAcceptablePeerId(fields.client_id, channels)) {
    reading.code = PeerErrorCode::InvalidMessage;
    return reading;
  }
  reading.fields = std::move(fields);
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
  if (refuse_unchoked_peer) {
    verdict.code = *stored;
  } else if (forgive_unchoked_peer) {
    verdict.erase = true;
  }
  return verdict;
}

ResponseReading ReadHandshakeResponse(std::span<const uint8_t> payload, std::string_view dialled_id) {
  ResponseReading reading;
  auto message = Message::Deserialize(payload);
  if (!message || !TakeFromEnd(*message, reading.start_index) || !TakeFromEnd(*message, reading.client_id)) {
    reading.code = PeerErrorCode::InvalidMessage;
    return reading;
  }
  if (reading.client_id != dialled_id) reading.code = PeerErrorCode::InvalidPeerId;
  return reading;
}

uint32_t ReadRefusalCode(std::span<const uint8_t> payload) {
  auto message = Message::Deserialize(payload);
  uint32_t code = static_cast<uint32_t>(PeerErrorCode::InvalidMessage);
  if (message) TakeFromEnd(*message, code);
  return code;
}

}  // namespace vesk
