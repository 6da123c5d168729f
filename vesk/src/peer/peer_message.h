// The peer message catalogue: type numbers and their log texts, refusal codes, the
// version rule, and for every type that travels one record whose field list drives both
// its builder and its decoder. Builders give router messages with the type as id;
// decoders take the arguments from the end, as receivers do, and refuse a missing
// argument or one of another kind. Pure functions; the scheduler's generators build with
// them, and the peer manager, the handshake and the channel decode with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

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

// The records of the types that carry arguments. Each names its type and lists its
// fields once, in wire order (the order the sender appends them); the builder appends
// them in that order and the decoder takes them back from the end, so the two cannot
// drift apart.
struct HandshakeRequest {
  static constexpr PeerMessageType kType = PeerMessageType::HSREQ;
  uint16_t version = 0;
  uint16_t version_copy = 0;
  std::string channel_id;
  Bytes public_key;  // PEM text of the sender's PKCS #1 RSA public key
  std::string client_id;
  uint32_t start_index = 0;
  uint16_t listening_port = 0;
  static constexpr auto Fields() {
    return std::make_tuple(&HandshakeRequest::version, &HandshakeRequest::version_copy, &HandshakeRequest::channel_id,
                           &HandshakeRequest::public_key, &HandshakeRequest::client_id, &HandshakeRequest::start_index,
                           &HandshakeRequest::listening_port);
  }
};

struct HandshakeResponse {
  static constexpr PeerMessageType kType = PeerMessageType::HSRES;
  uint16_t version = 0;
  uint16_t version_copy = 0;
  std::string channel_id;
  Bytes encrypted_session_key;  // at most kMaxEncryptedSessionKeyLength bytes
  std::string client_id;
  uint32_t start_index = 0;
  static constexpr auto Fields() {
    return std::make_tuple(&HandshakeResponse::version, &HandshakeResponse::version_copy,
                           &HandshakeResponse::channel_id, &HandshakeResponse::encrypted_session_key,
                           &HandshakeResponse::client_id, &HandshakeResponse::start_index);
  }
};

struct Refusal {
  static constexpr PeerMessageType kType = PeerMessageType::HSREF;
  uint32_t code = 0;  // a PeerErrorCode, or any number a peer sends
  static constexpr auto Fields() { return std::make_tuple(&Refusal::code); }
};

struct PreAnnouncement {
  static constexpr PeerMessageType kType = PeerMessageType::PHAVE;
  uint32_t lifetime = 0;
  int64_t creation_time = 0;
  uint32_t segment_index = 0;
  static constexpr auto Fields() {
    return std::make_tuple(&PreAnnouncement::lifetime, &PreAnnouncement::creation_time,
                           &PreAnnouncement::segment_index);
  }
};

struct Announcement {
  static constexpr PeerMessageType kType = PeerMessageType::HAVE;
  std::string segment_name;
  std::string checksum;
  std::string origin;
  uint32_t size = 0;
  uint32_t duration = 0;
  bool server_download_only = false;
  uint32_t segment_index = 0;
  static constexpr auto Fields() {
    return std::make_tuple(&Announcement::segment_name, &Announcement::checksum, &Announcement::origin,
                           &Announcement::size, &Announcement::duration, &Announcement::server_download_only,
                           &Announcement::segment_index);
  }
};

struct PieceResponse {
  static constexpr PeerMessageType kType = PeerMessageType::PRES;
  Bytes piece;  // as the sending channel prepared it: sealed pieces are IV + ciphertext
  uint32_t piece_index = 0;
  uint32_t segment_index = 0;
  int64_t server_time_us = 0;
  static constexpr auto Fields() {
    return std::make_tuple(&PieceResponse::piece, &PieceResponse::piece_index, &PieceResponse::segment_index,
                           &PieceResponse::server_time_us);
  }
};

struct PieceRequest {
  static constexpr PeerMessageType kType = PeerMessageType::PREQ;
  uint32_t segment_index = 0;
  uint32_t piece_index = 0;
  static constexpr auto Fields() {
    return std::make_tuple(&PieceRequest::segment_index, &PieceRequest::piece_index);
  }
};

struct MultiPieceRequest {
  static constexpr PeerMessageType kType = PeerMessageType::MPREQ;
  Bytes pieces;  // one byte per requested piece index, in request order
  uint32_t segment_index = 0;
  static constexpr auto Fields() {
    return std::make_tuple(&MultiPieceRequest::pieces, &MultiPieceRequest::segment_index);
  }
};

struct PeerExchangeResponse {
  static constexpr PeerMessageType kType = PeerMessageType::PXRES;
  Bytes list;  // MessagePack of the list; read it with ParseExchangeList
  static constexpr auto Fields() { return std::make_tuple(&PeerExchangeResponse::list); }
};

struct ListeningPortUpdate {
  static constexpr PeerMessageType kType = PeerMessageType::LPORT;
  uint16_t port = 0;
  static constexpr auto Fields() { return std::make_tuple(&ListeningPortUpdate::port); }
};

// The types without arguments.
struct SessionClose {
  static constexpr PeerMessageType kType = PeerMessageType::CLOSE;
  static constexpr auto Fields() { return std::tuple<>(); }
};
struct PeerExchangeRequest {
  static constexpr PeerMessageType kType = PeerMessageType::PXREQ;
  static constexpr auto Fields() { return std::tuple<>(); }
};
struct KeepAlive {
  static constexpr PeerMessageType kType = PeerMessageType::ALIVE;
  static constexpr auto Fields() { return std::tuple<>(); }
};

// Any message that travels between peers, as its record.
using PeerRecord = std::variant<HandshakeRequest, HandshakeResponse, Refusal, PreAnnouncement, Announcement,
                                SessionClose, PieceResponse, PieceRequest, MultiPieceRequest, PeerExchangeRequest,
                                PeerExchangeResponse, KeepAlive, ListeningPortUpdate>;

// Whether a router message or packet is of `type`.
inline bool IsType(uint16_t id, PeerMessageType type) { return id == static_cast<uint16_t>(type); }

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

// The decoders: the one reading of each type's arguments, run by the peer manager, the
// handshake and the channel alike. They take the record's fields from the end of the
// list, checking each one's kind, and refuse a missing argument or one of another kind;
// arguments in front of those a type takes are not examined. The message is left
// unchanged, except by the overload that moves a piece out of a message it is given.
std::optional<HandshakeRequest> DecodeHandshakeRequest(const Message& message);
// Also nothing when the encrypted key is longer than kMaxEncryptedSessionKeyLength.
std::optional<HandshakeResponse> DecodeHandshakeResponse(const Message& message);
std::optional<uint32_t> DecodeRefusal(const Message& message);
std::optional<PreAnnouncement> DecodePreAnnouncement(const Message& message);
std::optional<Announcement> DecodeAnnouncement(const Message& message);
std::optional<PieceResponse> DecodePieceResponse(const Message& message);
std::optional<PieceResponse> DecodePieceResponse(Message&& message);
std::optional<PieceRequest> DecodePieceRequest(const Message& message);
std::optional<MultiPieceRequest> DecodeMultiPieceRequest(const Message& message);
// The peer-exchange list: a non-empty object, at most kMaxExchangeCandidates members
// (the rest are left out), nested no deeper than kMaxExchangeDepth. Nothing otherwise.
std::optional<nlohmann::json> DecodePeerExchangeResponse(const Message& message);
std::optional<uint16_t> DecodeListeningPortUpdate(const Message& message);

// The record of a received message, by its id, through the type's decoder above;
// nothing when the id names no type that travels or the arguments do not decode. The
// rvalue form moves a piece out instead of copying it.
std::optional<PeerRecord> DecodePeerMessage(const Message& message);
std::optional<PeerRecord> DecodePeerMessage(Message&& message);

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
