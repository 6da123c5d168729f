#include "peer/peer_message.h"

#include <array>
#include <utility>
#include <vector>

#include "msg/byte_reader.h"

namespace vesk {
namespace {

struct TypeEntry {
  uint16_t type;
  std::string_view text;
};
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

// Walks an argument list from its end, as receivers take arguments.
class FromEnd {
 public:
  explicit FromEnd(const Message& message) : args_(message.args), next_(message.args.size()) {}

  template <typename T>
  bool Take(T& out) {
    if (next_ == 0) return false;
    const T* value = std::get_if<T>(&args_[next_ - 1]);
    if (value == nullptr) return false;
    out = *value;
    --next_;
    return true;
  }

 private:
  const std::vector<MessageValue>& args_;
  std::size_t next_;
};

Message Make(PeerMessageType type) { return Message(static_cast<uint16_t>(type)); }

// Checks that `input` is exactly one MessagePack value nested no deeper than `max_depth`,
// without recursion, so that a hostile list cannot exhaust the stack of the parser.
bool MsgpackShapeOk(std::span<const uint8_t> input, std::size_t max_depth) {
  ByteReader reader(input);
  std::vector<uint64_t> remaining{1};
  while (!remaining.empty()) {
    if (remaining.back() == 0) {
      remaining.pop_back();
      continue;
    }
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
        case 0xc7: if (!reader.ReadBigEndian(1, len)) return false; skip = len + 1; break;
        case 0xc8: if (!reader.ReadBigEndian(2, len)) return false; skip = len + 1; break;
        case 0xc9: if (!reader.ReadBigEndian(4, len)) return false; skip = len + 1; break;
        case 0xca: skip = 4; break;
        case 0xcb: skip = 8; break;
        case 0xcc: case 0xd0: skip = 1; break;
        case 0xcd: case 0xd1: skip = 2; break;
        case 0xce: case 0xd2: skip = 4; break;
        case 0xcf: case 0xd3: skip = 8; break;
        case 0xd4: skip = 2; break;
        case 0xd5: skip = 3; break;
        case 0xd6: skip = 5; break;
        case 0xd7: skip = 9; break;
        case 0xd8: skip = 17; break;
        case 0xdc: if (!reader.ReadBigEndian(2, children)) return false; break;
        case 0xdd: if (!reader.ReadBigEndian(4, children)) return false; break;
        case 0xde: if (!reader.ReadBigEndian(2, len)) return false; children = 2 * len; break;
        case 0xdf: if (!reader.ReadBigEndian(4, len)) return false; children = 2 * len; break;
        default: return false;  // 0xc1 is never used
      }
    }
    if (skip != 0 && !reader.ReadSpan(skip, ignored)) return false;
    if (children != 0) {
      // Every item takes at least one byte: a count beyond the input is a lie.
      if (children > reader.remaining()) return false;
      if (remaining.size() >= max_depth) return false;
      remaining.push_back(children);
    }
  }
  return reader.at_end();
}

}  // namespace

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
  const uint16_t theirs = static_cast<uint16_t>((payload[2] << 8) | payload[3]);
  return VersionsCompatible(theirs, own_version) ? PeerErrorCode::NoError
                                                  : PeerErrorCode::IncompatibleVersion;
}

bool IsValidSessionKey(std::string_view key) {
  if (key.size() != 32) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Message BuildHandshakeRequest(const HandshakeRequest& r) {
  Message m = Make(PeerMessageType::HSREQ);
  m.Append<uint16_t>(r.version);
  m.Append<uint16_t>(r.version_copy);
  m.Append<std::string>(r.channel_id);
  m.Append<Bytes>(r.public_key);
  m.Append<std::string>(r.client_id);
  m.Append<uint32_t>(r.start_index);
  m.Append<uint16_t>(r.listening_port);
  return m;
}

std::optional<Message> BuildHandshakeResponse(const HandshakeResponse& r) {
  if (r.encrypted_session_key.size() > kMaxEncryptedSessionKeyLength) return std::nullopt;
  Message m = Make(PeerMessageType::HSRES);
  m.Append<uint16_t>(r.version);
  m.Append<uint16_t>(r.version_copy);
  m.Append<std::string>(r.channel_id);
  m.Append<Bytes>(r.encrypted_session_key);
  m.Append<std::string>(r.client_id);
  m.Append<uint32_t>(r.start_index);
  return m;
}

Message BuildRefusal(uint32_t code) {
  Message m = Make(PeerMessageType::HSREF);
  m.Append<uint32_t>(code);
  return m;
}

Message BuildPreAnnouncement(const PreAnnouncement& a) {
  Message m = Make(PeerMessageType::PHAVE);
  m.Append<uint32_t>(a.lifetime);
  m.Append<int64_t>(a.creation_time);
  m.Append<uint32_t>(a.segment_index);
  return m;
}

Message BuildAnnouncement(const Announcement& a) {
  Message m = Make(PeerMessageType::HAVE);
  m.Append<std::string>(a.segment_name);
  m.Append<std::string>(a.checksum);
  m.Append<std::string>(a.origin);
  m.Append<uint32_t>(a.size);
  m.Append<uint32_t>(a.duration);
  m.Append<bool>(a.server_download_only);
  m.Append<uint32_t>(a.segment_index);
  return m;
}

Message BuildClose() { return Make(PeerMessageType::CLOSE); }

Message BuildPieceResponse(PieceResponse r) {
  Message m = Make(PeerMessageType::PRES);
  m.Append<Bytes>(std::move(r.piece));
  m.Append<uint32_t>(r.piece_index);
  m.Append<uint32_t>(r.segment_index);
  m.Append<int64_t>(r.server_time_us);
  return m;
}

Message BuildPieceRequest(const PieceRequest& r) {
  Message m = Make(PeerMessageType::PREQ);
  m.Append<uint32_t>(r.segment_index);
  m.Append<uint32_t>(r.piece_index);
  return m;
}

std::optional<Message> BuildMultiPieceRequest(std::span<const uint32_t> pieces, uint32_t segment_index) {
  Bytes indexes;
  indexes.reserve(pieces.size());
  for (uint32_t piece : pieces) {
    if (piece > kMaxMultiPieceIndex) return std::nullopt;
    indexes.push_back(static_cast<uint8_t>(piece));
  }
  Message m = Make(PeerMessageType::MPREQ);
  m.Append<Bytes>(std::move(indexes));
  m.Append<uint32_t>(segment_index);
  return m;
}

Message BuildPeerExchangeRequest() { return Make(PeerMessageType::PXREQ); }

std::optional<Message> BuildPeerExchangeResponse(const nlohmann::json& list) {
  if (!list.is_object()) return std::nullopt;
  Message m = Make(PeerMessageType::PXRES);
  if (list.size() <= kMaxExchangeCandidates) {
    m.Append<Bytes>(nlohmann::json::to_msgpack(list));
    return m;
  }
  nlohmann::json capped = nlohmann::json::object();
  for (auto it = list.begin(); it != list.end() && capped.size() < kMaxExchangeCandidates; ++it) {
    capped[it.key()] = it.value();
  }
  m.Append<Bytes>(nlohmann::json::to_msgpack(capped));
  return m;
}

Message BuildKeepAlive() { return Make(PeerMessageType::ALIVE); }

Message BuildListeningPortUpdate(uint16_t port) {
  Message m = Make(PeerMessageType::LPORT);
  m.Append<uint16_t>(port);
  return m;
}

std::optional<HandshakeRequest> DecodeHandshakeRequest(const Message& message) {
  HandshakeRequest r;
  FromEnd args(message);
  if (args.Take(r.listening_port) && args.Take(r.start_index) && args.Take(r.client_id) &&
      args.Take(r.public_key) && args.Take(r.channel_id) && args.Take(r.version_copy) &&
      args.Take(r.version)) {
    return r;
  }
  return std::nullopt;
}

std::optional<HandshakeResponse> DecodeHandshakeResponse(const Message& message) {
  HandshakeResponse r;
  FromEnd args(message);
  if (args.Take(r.start_index) && args.Take(r.client_id) && args.Take(r.encrypted_session_key) &&
      args.Take(r.channel_id) && args.Take(r.version_copy) && args.Take(r.version) &&
      r.encrypted_session_key.size() <= kMaxEncryptedSessionKeyLength) {
    return r;
  }
  return std::nullopt;
}

std::optional<uint32_t> DecodeRefusal(const Message& message) {
  uint32_t code = 0;
  FromEnd args(message);
  if (args.Take(code)) return code;
  return std::nullopt;
}

std::optional<PreAnnouncement> DecodePreAnnouncement(const Message& message) {
  PreAnnouncement a;
  FromEnd args(message);
  if (args.Take(a.segment_index) && args.Take(a.creation_time) && args.Take(a.lifetime)) return a;
  return std::nullopt;
}

std::optional<Announcement> DecodeAnnouncement(const Message& message) {
  Announcement a;
  FromEnd args(message);
  if (args.Take(a.segment_index) && args.Take(a.server_download_only) && args.Take(a.duration) &&
      args.Take(a.size) && args.Take(a.origin) && args.Take(a.checksum) && args.Take(a.segment_name)) {
    return a;
  }
  return std::nullopt;
}

std::optional<PieceResponse> DecodePieceResponse(const Message& message) {
  PieceResponse r;
  FromEnd args(message);
  if (args.Take(r.server_time_us) && args.Take(r.segment_index) && args.Take(r.piece_index) &&
      args.Take(r.piece)) {
    return r;
  }
  return std::nullopt;
}

std::optional<PieceRequest> DecodePieceRequest(const Message& message) {
  PieceRequest r;
  FromEnd args(message);
  if (args.Take(r.piece_index) && args.Take(r.segment_index)) return r;
  return std::nullopt;
}

std::optional<MultiPieceRequest> DecodeMultiPieceRequest(const Message& message) {
  MultiPieceRequest r;
  FromEnd args(message);
  if (args.Take(r.segment_index) && args.Take(r.pieces)) return r;
  return std::nullopt;
}

std::optional<nlohmann::json> ParseExchangeList(std::span<const uint8_t> msgpack) {
  if (!MsgpackShapeOk(msgpack, kMaxExchangeDepth)) return std::nullopt;
  nlohmann::json list = nlohmann::json::from_msgpack(msgpack.begin(), msgpack.end(),
                                                     /*strict=*/true, /*allow_exceptions=*/false);
  if (list.is_discarded() || !list.is_object() || list.empty()) return std::nullopt;
  if (list.size() > kMaxExchangeCandidates) {
    nlohmann::json capped = nlohmann::json::object();
    for (auto it = list.begin(); it != list.end() && capped.size() < kMaxExchangeCandidates; ++it) {
      capped[it.key()] = std::move(it.value());
    }
    return capped;
  }
  return list;
}

std::optional<nlohmann::json> DecodePeerExchangeResponse(const Message& message) {
  FromEnd args(message);
  Bytes list;
  if (!args.Take(list)) return std::nullopt;
  return ParseExchangeList(list);
}

std::optional<uint16_t> DecodeListeningPortUpdate(const Message& message) {
  uint16_t port = 0;
  FromEnd args(message);
  if (args.Take(port)) return port;
  return std::nullopt;
}

std::optional<Message> MessageFromPacket(const Packet& packet, std::string_view peer_id,
                                         std::string_view channel_id) {
  std::optional<Message> message = Message::Deserialize(packet.payload);
  if (!message) return std::nullopt;
  message->id = packet.header.type;
  message->from = std::string(peer_id);
  message->to = std::string(channel_id);
  return message;
}

void AppendTargetPeer(Message& message, std::string peer_id) {
  message.Append<std::string>(std::move(peer_id));
}

std::optional<std::string> TakeTargetPeer(Message& message) {
  if (message.args.empty()) return std::nullopt;
  std::string* target = std::get_if<std::string>(&message.args.back());
  if (target == nullptr) return std::nullopt;
  std::string id = std::move(*target);
  message.args.pop_back();
  return id;
}

}  // namespace vesk
