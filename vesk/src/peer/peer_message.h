// The peer message catalogue: type numbers and their log texts, refusal codes, the
// version rule, and for every type that travels a builder and a decoder of its argument
// list. Builders give router messages with the type as id; decoders take the arguments
// from the end, as receivers do, and refuse a missing argument or one of another kind.
// Pure functions; the peer manager, handshake and scheduler call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "msg/message.h"
#include "peer/packet.h"

namespace vesk {

enum class PeerMessageType : uint16_t {
  HSREQ = 0,
  HSRES = 1,
  HSREF = 2,
  PHAVE = 3,
  HAVE = 4,
  CLOSE = 5,
  PRES = 6,
  PREQ = 7,
  MPREQ = 8,
  SREQ = 9,
  PXREQ = 10,
  PXRES = 11,
  ALIVE = 12,
  LPORT = 13,
  SREQS = 14,
  PMREQ = 15,
  PMRES = 16,
};
inline constexpr std::size_t kPeerMessageTypeCount = 17;

enum class PeerErrorCode : uint32_t {
  NoError = 0,
  MaxConnection = 1,
  AlreadyConnected = 2,
  InvalidMessage = 3,
  IncompatibleVersion = 1000,
  NoResponse = 1001,
  LowBandwidth = 1002,
  InvalidChannel = 1003,
  InvalidPeerId = 1004,
  UnchokedByPeer = 1005,
};

// The seven-character log text of a type ("[HAVE ]", "[P RES]", ...); empty when unknown.
std::string_view PeerMessageTypeName(uint16_t type);
// The name of a refusal code ("LowBandwidth", ...); empty when unknown.
std::string_view PeerErrorCodeName(uint32_t code);
// Codes of 1000 and above cut the peer off and are remembered; lower ones only refuse.
inline bool IsCutOffCode(uint32_t code) { return code >= 1000; }

// Library versions are compatible when their top four bits (the major number) agree.
inline bool VersionsCompatible(uint16_t a, uint16_t b) { return (a >> 12) == (b >> 12); }
// The acceptor's first look at an HSREQ payload, before anything is decoded: shorter
// than 4 bytes is InvalidMessage; bytes 2 and 3 (the first version argument) of another
// major number is IncompatibleVersion; otherwise NoError.
PeerErrorCode CheckRequestVersion(std::span<const uint8_t> payload, uint16_t own_version);

// Bounds on what a peer can make us hold.
// The RSA-OAEP ciphertext of a session key: 256 bytes under the 2048-bit keys in use.
inline constexpr std::size_t kMaxEncryptedSessionKeyLength = 256;
// Members of one peer-exchange list, on building and on reading.
inline constexpr std::size_t kMaxExchangeCandidates = 200;
// Nesting allowed in a peer-exchange list (list, member object, its values).
inline constexpr std::size_t kMaxExchangeDepth = 8;
// Pieces of one MPREQ carry their index in one byte.
inline constexpr uint32_t kMaxMultiPieceIndex = 255;

// A session key as both sides use it: exactly 32 lowercase hexadecimal characters.
bool IsValidSessionKey(std::string_view key);

struct HandshakeRequest {
  uint16_t version = 0;
  uint16_t version_copy = 0;
  std::string channel_id;
  Bytes public_key;  // PEM text of the sender's PKCS #1 RSA public key
  std::string client_id;
  uint32_t start_index = 0;
  uint16_t listening_port = 0;
};

struct HandshakeResponse {
  uint16_t version = 0;
  uint16_t version_copy = 0;
  std::string channel_id;
  Bytes encrypted_session_key;  // at most kMaxEncryptedSessionKeyLength bytes
  std::string client_id;
  uint32_t start_index = 0;
};

struct PreAnnouncement {  // PHAVE
  uint32_t lifetime = 0;
  int64_t creation_time = 0;
  uint32_t segment_index = 0;
};

struct Announcement {  // HAVE
  std::string segment_name;
  std::string checksum;
  std::string origin;
  uint32_t size = 0;
  uint32_t duration = 0;
  bool server_download_only = false;
  uint32_t segment_index = 0;
};

struct PieceResponse {  // PRES
  Bytes piece;  // as the sending channel prepared it: sealed pieces are IV + ciphertext
  uint32_t piece_index = 0;
  uint32_t segment_index = 0;
  int64_t server_time_us = 0;
};

struct PieceRequest {  // PREQ
  uint32_t segment_index = 0;
  uint32_t piece_index = 0;
};

struct MultiPieceRequest {  // MPREQ
  Bytes pieces;  // one byte per requested piece index, in request order
  uint32_t segment_index = 0;
};

Message BuildHandshakeRequest(const HandshakeRequest& request);
// Nothing when the encrypted key is longer than kMaxEncryptedSessionKeyLength.
std::optional<Message> BuildHandshakeResponse(const HandshakeResponse& response);
Message BuildRefusal(uint32_t code);
Message BuildPreAnnouncement(const PreAnnouncement& announcement);
Message BuildAnnouncement(const Announcement& announcement);
Message BuildClose();
Message BuildPieceResponse(PieceResponse response);
Message BuildPieceRequest(const PieceRequest& request);
// Nothing when an index does not fit in one byte: such pieces go by PREQ, never cut down
// to another piece's index.
std::optional<Message> BuildMultiPieceRequest(std::span<const uint32_t> pieces, uint32_t segment_index);
Message BuildPeerExchangeRequest();
// The list as MessagePack, cut to its first kMaxExchangeCandidates members (ascending
// id order). Nothing when the list is not an object.
std::optional<Message> BuildPeerExchangeResponse(const nlohmann::json& list);
Message BuildKeepAlive();
Message BuildListeningPortUpdate(uint16_t port);

// Decoders over a decoded argument list (the message is left unchanged). Arguments in
// front of those a type takes are not examined, as receivers take from the end.
std::optional<HandshakeRequest> DecodeHandshakeRequest(const Message& message);
std::optional<HandshakeResponse> DecodeHandshakeResponse(const Message& message);
std::optional<uint32_t> DecodeRefusal(const Message& message);
std::optional<PreAnnouncement> DecodePreAnnouncement(const Message& message);
std::optional<Announcement> DecodeAnnouncement(const Message& message);
std::optional<PieceResponse> DecodePieceResponse(const Message& message);
std::optional<PieceRequest> DecodePieceRequest(const Message& message);
std::optional<MultiPieceRequest> DecodeMultiPieceRequest(const Message& message);
// The peer-exchange list: a non-empty object, at most kMaxExchangeCandidates members
// (the rest are left out), nested no deeper than kMaxExchangeDepth. Nothing otherwise.
std::optional<nlohmann::json> DecodePeerExchangeResponse(const Message& message);
std::optional<uint16_t> DecodeListeningPortUpdate(const Message& message);

// Parses MessagePack bytes of a peer-exchange list under the bounds above.
std::optional<nlohmann::json> ParseExchangeList(std::span<const uint8_t> msgpack);

// The router message a received packet stands for: the decoded arguments, the peer id as
// sender, the channel id as receiver and the packet type as id. Nothing when the payload
// does not decode.
std::optional<Message> MessageFromPacket(const Packet& packet, std::string_view peer_id,
                                         std::string_view channel_id);

// Outgoing convention: a message for a peer carries the target peer id as its last
// string argument, which is taken off before the message is framed.
void AppendTargetPeer(Message& message, std::string peer_id);
std::optional<std::string> TakeTargetPeer(Message& message);

}  // namespace vesk
