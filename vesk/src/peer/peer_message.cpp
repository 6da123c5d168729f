/*
 * Converts between typed peer records and router messages, using each record's field list for both
 * directions. Outgoing records are appended field by field by Build; incoming packets become
 * messages in MessageFromPacket, and Decode then reads the fields back from the end of the
 * argument list. DecodePeerMessage picks the record by message id and wraps it in a variant.
 * Peer-exchange lists take a further step: their bytes pass a non-recursive shape check before the
 * JSON parser sees them. The functions share only constant tables, so they keep no state between
 * calls.
 */
#include "peer/peer_message.h"

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "msg/byte_reader.h"

namespace vesk {
namespace {

// The value type of a pointer to a record's field.
template <typename Pointer>
struct FieldTypeOf;
// Matches a pointer to a data member and extracts the member's type: &Refusal::code gives
// uint32_t. Build and Decode use it to name the exact argument kind.
template <typename Record, typename T>
struct FieldTypeOf<T Record::*> {
  using type = T;
};
template <typename Pointer>
using FieldType = typename FieldTypeOf<Pointer>::type;

struct TypeEntry {
  uint16_t type;
  std::string_view text;
};
// Also names SREQ, SREQS, PMREQ and PMRES, which have no record: they can be logged, but DecodeAny
// gives nothing for them.
constexpr std::array<TypeEntry, kPeerMessageTypeCount> kTypeNames = {{
    {0, "[HSREQ]"}, {1, "[HSRES]"}, {2, "[HSREF]"}, {3, "[PHAVE]"}, {4, "[HAVE ]"}, {5, "[CLOSE]"},
    {6, "[P RES]"}, {7, "[P REQ]"}, {8, "[MPREQ]"}, {9, "[S REQ]"}, {10, "[PXREQ]"}, {11, "[PXRES]"},
    {12, "[ALIVE]"}, {13, "[LPORT]"}, {14, "[SREQS]"}, {15, "[PMREQ]"}, {16, "[PMRES]"},
}};

struct CodeEntry {
  uint32_t code;
  std::string_view name;
};
// Looked up by code; the order matters to nobody.
constexpr std::array<CodeEntry, 10> kCodeNames = {{
    {0, "NoError"},
    {1, "MaxConnection"},
    {2, "AlreadyConnected"},
    {1003, "InvalidChannel"},
    {1004, "InvalidPeerId"},
    {3, "InvalidMessage"},
    {1000, "IncompatibleVersion"},
    {1001, "NoResponse"},
    {1002, "LowBandwidth"},
    {1005, "UnchokedByPeer"},
}};

// A record as a router message: its fields appended in wire order.
template <typename Record>
Message Build(Record record) {
  Message m(static_cast<uint16_t>(Record::kType));
  // The comma fold runs left to right, so arguments land in the order of Fields(). Naming the type
  // explicitly keeps the argument kind equal to the one Decode asks for. The moves empty only this
  // function's own copy of the record. Refusal{3} becomes a message with id 2 and one uint32_t
  // argument, 3.
  std::apply([&](auto... field) { (m.Append<FieldType<decltype(field)>>(std::move(record.*field)), ...); },
             Record::Fields());
  return m;
}

// The record read back from the end of the list, last field first, each of its kind.
// From a non-const message the values are moved out.
template <typename Record, typename M>
std::optional<Record> Decode(M& message) {
  constexpr auto kFields = Record::Fields();
  constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;
  Record record;
  // One past the argument to be read next. For a PREQ with arguments {7, 3}, piece_index takes 3
  // from args[1], then segment_index takes 7 from args[0]. With an extra argument in front,
  // reading stops at index 1 and the extra one is not looked at.
  std::size_t next = message.args.size();
  const auto take = [&](auto field) {
    if (next == 0) return false;
    auto* value = std::get_if<FieldType<decltype(field)>>(&message.args[next - 1]);
    if (value == nullptr) return false;
    // M is deduced as const Message for a const argument, which selects the copy. In the moving
    // form a decode that fails midway has already emptied the later fields, so the message should
    // not be decoded again.
    if constexpr (std::is_const_v<M>) {
      record.*field = *value;
    } else {
      record.*field = std::move(*value);
    }
    --next;
    return true;
  };
  // Walks the field list backwards and stops at the first field that fails. For a record without
  // fields the fold is empty and yields true, so CLOSE, PXREQ and ALIVE decode whatever arguments
  // are present.
  const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (take(std::get<kCount - 1 - I>(kFields)) && ...);
  }(std::make_index_sequence<kCount>{});
  if (!complete) return std::nullopt;
  return record;
}

// Checks that `input` is exactly one MessagePack value nested no deeper than `max_depth`,
// without recursion, so that a hostile list cannot exhaust the stack of the parser.
bool MsgpackShapeOk(std::span<const uint8_t> input, std::size_t max_depth) {
  ByteReader reader(input);
  // An explicit stack with the number of items still to read at each open level; the initial 1
  // stands for the single top-level value. The bytes 81 a1 61 05, {"a": 5}, go from {1} to {0, 2},
  // then {0, 1} after the key and {0, 0} after the 5; both levels are popped and the input is at
  // its end.
  std::vector<uint64_t> remaining{1};
  while (!remaining.empty()) {
    if (remaining.back() == 0) {
      remaining.pop_back();
      continue;
    }
    // The item is counted off its parent before its own children are pushed, so the parent's count
    // is already right when the child level is popped.
    --remaining.back();
    uint8_t tag = 0;
    if (!reader.ReadU8(tag)) return false;
    uint64_t skip = 0;     // bytes of payload after the tag
    uint64_t children = 0; // items of a container
    uint64_t len = 0;
    std::span<const uint8_t> ignored;
    if (tag <= 0x7f || tag >= 0xe0 || tag == 0xc0 || tag == 0xc2 || tag == 0xc3) {
      // single-byte values
    } else if (tag >= 0x80 && tag <= 0x8f) {
      // A map's count is in pairs, and key and value are each an item: tag 0x82 gives 4 children.
      children = 2u * (tag & 0x0f);
    } else if (tag >= 0x90 && tag <= 0x9f) {
      children = tag & 0x0f;
    } else if (tag >= 0xa0 && tag <= 0xbf) {
      skip = tag & 0x1f;
    } else {
      switch (tag) {
        case 0xc4: case 0xd9: if (!reader.ReadBigEndian(1, len)) return false; skip = len; break;
        case 0xc5: case 0xda: if (!reader.ReadBigEndian(2, len)) return false; skip = len; break;
        case 0xc6: case 0xdb: if (!reader.ReadBigEndian(4, len)) return false; skip = len; break;
        // Extension lengths leave out the type byte that precedes the data, hence the added 1 here
        // and in the next two cases.
        case 0xc7: if (!reader.ReadBigEndian(1, len)) return false; skip = len + 1; break;
        case 0xc8: if (!reader.ReadBigEndian(2, len)) return false; skip = len + 1; break;
        case 0xc9: if (!reader.ReadBigEndian(4, len)) return false; skip = len + 1; break;
        case 0xca: skip = 4; break;
        case 0xcb: skip = 8; break;
        case 0xcc: case 0xd0: skip = 1; break;
        case 0xcd: case 0xd1: skip = 2; break;
        case 0xce: case 0xd2: skip = 4; break;
        case 0xcf: case 0xd3: skip = 8; break;
        // The fixed-size extensions: one type byte plus 1, 2, 4, 8 or 16 bytes of data.
        case 0xd4: skip = 2; break;
        case 0xd5: skip = 3; break;
        case 0xd6: skip = 5; break;
        case 0xd7: skip = 9; break;
        case 0xd8: skip = 17; break;
        case 0xdc: if (!reader.ReadBigEndian(2, children)) return false; break;
        case 0xdd: if (!reader.ReadBigEndian(4, children)) return false; break;
        // The doubling is done in 64 bits, so even the largest 32-bit pair count in the case below
        // cannot wrap around to a small number.
        case 0xde: if (!reader.ReadBigEndian(2, len)) return false; children = 2 * len; break;
        case 0xdf: if (!reader.ReadBigEndian(4, len)) return false; children = 2 * len; break;
        default: return false;  // 0xc1 is never used
      }
    }
    if (skip != 0 && !reader.ReadSpan(skip, ignored)) return false;
    if (children != 0) {
      // Every item takes at least one byte: a count beyond the input is a lie.
      if (children > reader.remaining()) return false;
      // The starting slot counts as a level. With a max_depth of 8, seven non-empty containers may
      // be nested and an eighth is refused; an empty container pushes nothing and passes like a
      // plain value.
      if (remaining.size() >= max_depth) return false;
      remaining.push_back(children);
    }
  }
  // Bytes left over after the one value make the input invalid.
  return reader.at_end();
}

}  // namespace

// The returned view refers to a string literal, so it stays valid for the whole run.
std::string_view PeerMessageTypeName(uint16_t type) {
  for (const TypeEntry& entry : kTypeNames) {
    if (entry.type == type) return entry.text;
  }
  return {};
}

std::string_view PeerErrorCodeName(uint32_t code) {
  for (const CodeEntry& entry : kCodeNames) {
    if (entry.code == code) return entry.name;
  }
  return {};
}

PeerErrorCode CheckRequestVersion(std::span<const uint8_t> payload, uint16_t own_version) {
  if (payload.size() < 4) return PeerErrorCode::InvalidMessage;
  // High byte first. Bytes 0x21 0x05 give 0x2105, major number 2, which is compatible with an own
  // version of 0x2fff but not with 0x3000.
  const uint16_t theirs = static_cast<uint16_t>((payload[2] << 8) | payload[3]);
  return VersionsCompatible(theirs, own_version) ? PeerErrorCode::NoError
                                                  : PeerErrorCode::IncompatibleVersion;
}

// Uppercase digits are refused, so a key has one spelling and both sides can compare or use its
// text as it is.
bool IsValidSessionKey(std::string_view key) {
  if (key.size() != 32) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Message BuildHandshakeRequest(const HandshakeRequest& request) { return Build(request); }

std::optional<Message> BuildHandshakeResponse(const HandshakeResponse& response) {
  // The same limit as in DecodeHandshakeResponse, so a response that the decoder would refuse for
  // its length is never built.
  if (response.encrypted_session_key.size() > kMaxEncryptedSessionKeyLength) return std::nullopt;
  return Build(response);
}

Message BuildRefusal(uint32_t code) { return Build(Refusal{code}); }
Message BuildPreAnnouncement(const PreAnnouncement& announcement) { return Build(announcement); }
Message BuildAnnouncement(const Announcement& announcement) { return Build(announcement); }
Message BuildClose() { return Build(SessionClose{}); }
// Taken by value and moved on, so a caller that hands its record over does not pay for a copy of
// the piece.
Message BuildPieceResponse(PieceResponse response) { return Build(std::move(response)); }
Message BuildPieceRequest(const PieceRequest& request) { return Build(request); }

std::optional<Message> BuildMultiPieceRequest(std::span<const uint32_t> pieces, uint32_t segment_index) {
  MultiPieceRequest request;
  request.segment_index = segment_index;
  request.pieces.reserve(pieces.size());
  for (uint32_t piece : pieces) {
    // One index that is too large drops the whole request, including pieces already collected.
    // Without the check the cast would turn 256 into 0 and ask for the wrong piece. An empty span
    // still gives a message, with an empty piece list.
    if (piece > kMaxMultiPieceIndex) return std::nullopt;
    request.pieces.push_back(static_cast<uint8_t>(piece));
  }
  return Build(std::move(request));
}

Message BuildPeerExchangeRequest() { return Build(PeerExchangeRequest{}); }

std::optional<Message> BuildPeerExchangeResponse(const nlohmann::json& list) {
  if (!list.is_object()) return std::nullopt;
  // A list within the limit is serialized directly, without the copy made below. An empty object
  // is also built, although ParseExchangeList gives nothing for one.
  if (list.size() <= kMaxExchangeCandidates) return Build(PeerExchangeResponse{nlohmann::json::to_msgpack(list)});
  nlohmann::json capped = nlohmann::json::object();
  // JSON objects iterate in key order by default, so the members kept are those with the lowest
  // ids, the same ones on each call for the same list.
  for (auto it = list.begin(); it != list.end() && capped.size() < kMaxExchangeCandidates; ++it) {
    capped[it.key()] = it.value();
  }
  return Build(PeerExchangeResponse{nlohmann::json::to_msgpack(capped)});
}

Message BuildKeepAlive() { return Build(KeepAlive{}); }
Message BuildListeningPortUpdate(uint16_t port) { return Build(ListeningPortUpdate{port}); }

std::optional<HandshakeRequest> DecodeHandshakeRequest(const Message& message) {
  return Decode<HandshakeRequest>(message);
}

std::optional<HandshakeResponse> DecodeHandshakeResponse(const Message& message) {
  std::optional<HandshakeResponse> response = Decode<HandshakeResponse>(message);
  // Decode checks only the argument's kind; the length limit has to be applied separately.
  if (response && response->encrypted_session_key.size() > kMaxEncryptedSessionKeyLength) return std::nullopt;
  return response;
}

// The number is passed on as received, even when it matches no PeerErrorCode, so callers must cope
// with unknown codes.
std::optional<uint32_t> DecodeRefusal(const Message& message) {
  std::optional<Refusal> refusal = Decode<Refusal>(message);
  if (!refusal) return std::nullopt;
  return refusal->code;
}

std::optional<PreAnnouncement> DecodePreAnnouncement(const Message& message) {
  return Decode<PreAnnouncement>(message);
}

std::optional<Announcement> DecodeAnnouncement(const Message& message) { return Decode<Announcement>(message); }

std::optional<PieceResponse> DecodePieceResponse(const Message& message) { return Decode<PieceResponse>(message); }
// Inside the function the named parameter is a non-const lvalue, so Decode takes its moving branch
// and the piece bytes are not copied.
std::optional<PieceResponse> DecodePieceResponse(Message&& message) { return Decode<PieceResponse>(message); }

std::optional<PieceRequest> DecodePieceRequest(const Message& message) { return Decode<PieceRequest>(message); }

std::optional<MultiPieceRequest> DecodeMultiPieceRequest(const Message& message) {
  return Decode<MultiPieceRequest>(message);
}

std::optional<nlohmann::json> ParseExchangeList(std::span<const uint8_t> msgpack) {
  // Must come before from_msgpack: it bounds nesting and item counts before the parser builds
  // anything from the bytes.
  if (!MsgpackShapeOk(msgpack, kMaxExchangeDepth)) return std::nullopt;
  nlohmann::json list = nlohmann::json::from_msgpack(msgpack.begin(), msgpack.end(),
                                                     /*strict=*/true, /*allow_exceptions=*/false);
  // With exceptions turned off, a parse failure comes back as a discarded value, so it has to be
  // tested before the list is used.
  if (list.is_discarded() || !list.is_object() || list.empty()) return std::nullopt;
  if (list.size() > kMaxExchangeCandidates) {
    nlohmann::json capped = nlohmann::json::object();
    for (auto it = list.begin(); it != list.end() && capped.size() < kMaxExchangeCandidates; ++it) {
      // Only the values are moved; keys are copied, since an object's keys are const while it is
      // iterated.
      capped[it.key()] = std::move(it.value());
    }
    return capped;
  }
  return list;
}

std::optional<nlohmann::json> DecodePeerExchangeResponse(const Message& message) {
  std::optional<PeerExchangeResponse> response = Decode<PeerExchangeResponse>(message);
  if (!response) return std::nullopt;
  return ParseExchangeList(response->list);
}

std::optional<uint16_t> DecodeListeningPortUpdate(const Message& message) {
  std::optional<ListeningPortUpdate> update = Decode<ListeningPortUpdate>(message);
  if (!update) return std::nullopt;
  return update->port;
}

namespace {

template <typename Record, typename M>
std::optional<PeerRecord> AsRecord(M& message) {
  std::optional<Record> record = Decode<Record>(message);
  if (!record) return std::nullopt;
  return PeerRecord(std::move(*record));
}

// One switch serves both DecodePeerMessage overloads: M carries the constness of the message
// through to Decode, which copies or moves accordingly.
template <typename M>
std::optional<PeerRecord> DecodeAny(M& message) {
  // The enum has a fixed underlying type, so casting any 16-bit id is well defined, and unknown
  // numbers reach the default case.
  switch (static_cast<PeerMessageType>(message.id)) {
    case PeerMessageType::HSREQ:
      return AsRecord<HandshakeRequest>(message);
    case PeerMessageType::HSRES:
      // Goes through the named decoder instead of AsRecord, because only that one applies the key
      // length limit.
      if (auto response = DecodeHandshakeResponse(message)) return PeerRecord(std::move(*response));
      return std::nullopt;
    case PeerMessageType::HSREF:
      return AsRecord<Refusal>(message);
    case PeerMessageType::PHAVE:
      return AsRecord<PreAnnouncement>(message);
    case PeerMessageType::HAVE:
      return AsRecord<Announcement>(message);
    case PeerMessageType::CLOSE:
      return AsRecord<SessionClose>(message);
    case PeerMessageType::PRES:
      return AsRecord<PieceResponse>(message);
    case PeerMessageType::PREQ:
      return AsRecord<PieceRequest>(message);
    case PeerMessageType::MPREQ:
      return AsRecord<MultiPieceRequest>(message);
    case PeerMessageType::PXREQ:
      return AsRecord<PeerExchangeRequest>(message);
    case PeerMessageType::PXRES:
      // Gives the list as raw MessagePack bytes with no bounds applied; the receiver of the record
      // has to pass them to ParseExchangeList.
      return AsRecord<PeerExchangeResponse>(message);
    case PeerMessageType::ALIVE:
      return AsRecord<KeepAlive>(message);
    case PeerMessageType::LPORT:
      return AsRecord<ListeningPortUpdate>(message);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<PeerRecord> DecodePeerMessage(const Message& message) { return DecodeAny(message); }
std::optional<PeerRecord> DecodePeerMessage(Message&& message) { return DecodeAny(message); }

std::optional<Message> MessageFromPacket(const Packet& packet, std::string_view peer_id,
                                         std::string_view channel_id) {
  std::optional<Message> message = Message::Deserialize(packet.payload);
  if (!message) return std::nullopt;
  // Type, sender and receiver are set after decoding, from the packet header and the caller's
  // arguments, so the sender is the peer id the caller gives and not one read from the payload.
  message->id = packet.header.type;
  message->from = std::string(peer_id);
  message->to = std::string(channel_id);
  return message;
}

// The target must be appended last, because TakeTargetPeer looks only at the final argument. It
// must also be removed before decoding: a PREQ with {7, 3, "id"} would fail, as a string stands
// where piece_index is expected.
void AppendTargetPeer(Message& message, std::string peer_id) {
  message.Append<std::string>(std::move(peer_id));
}

std::optional<std::string> TakeTargetPeer(Message& message) {
  if (message.args.empty()) return std::nullopt;
  std::string* target = std::get_if<std::string>(&message.args.back());
  // No record in the catalogue ends in a string field, so a message without a target is recognised
  // here and left unchanged, and none of its own arguments is mistaken for a peer id.
  if (target == nullptr) return std::nullopt;
  // Moved out before pop_back, which destroys the string that target points to.
  std::string id = std::move(*target);
  message.args.pop_back();
  return id;
}

}  // namespace vesk
