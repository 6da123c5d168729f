// Bodies of the messages that carry a channel's description and control a broadcast:
// the server's channel information reply, the broadcast start, the description update
// and its key=value text, the stop messages and the root channel id exchange. Builders
// and parsers only (no header, no socket); what a handler does with a parsed body belongs
// to the channel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/body_fields.h"
#include "wire/body_reader.h"
#include "wire/channel_info_block.h"
#include "wire/message_framing.h"

namespace qvl::wire {

struct SessionIds {
  uint64_t parentChannelId = 0;
  uint64_t rootChannelId = 0;
  uint64_t sessionId = 0;

  bool operator==(const SessionIds&) const = default;
};

// CHANNEL_INFO_EX (74) and CHANNEL_INFO (52), server to viewer. The plain form carries
// 32-bit ids (read with a zero high half) and a binary IPv4 address.
struct ChannelInfoReply {
  SessionIds ids;
  // This peer's addresses as the server sees them; empty when not given or not a numeric
  // address literal (the channel then keeps what it has).
  std::string ipv4;
  std::string ipv6;
  ParsedBlock block;

  bool operator==(const ChannelInfoReply&) const = default;
};

uint32_t ParseChannelInfoEx(std::span<const uint8_t> body, ChannelInfoReply& out);
uint32_t ParseChannelInfo(std::span<const uint8_t> body, ChannelInfoReply& out);
// The server's side, for the imitation. The plain form sends an IPv4 text that is not a
// numeric literal as 0.0.0.0.
uint32_t BuildChannelInfoEx(const SessionIds& ids, std::string_view ipv4, std::string_view ipv6,
                            const QVL_CHANNEL_INFO& info, std::string_view extension, std::vector<uint8_t>& body);
uint32_t BuildChannelInfo(const SessionIds& ids, std::string_view ipv4, const QVL_CHANNEL_INFO& info,
                          std::string_view extension, std::vector<uint8_t>& body);

// BROADCAST_START_EX (72) and BROADCAST_START (68), broadcaster to server: root channel
// id (32 bits in the plain form), the cookie with its length, the password in a 12-byte
// field (at most 11 bytes sent), then the block of the form.
struct BroadcastStart {
  uint64_t rootChannelId = 0;
  std::string cookie;
  std::string password;
  ParsedBlock block;

  bool operator==(const BroadcastStart&) const = default;
};

uint32_t BuildBroadcastStartEx(uint64_t rootChannelId, std::string_view cookie, std::string_view password,
                               const QVL_CHANNEL_INFO& info, std::string_view extension, std::vector<uint8_t>& body);
uint32_t BuildBroadcastStart(uint64_t rootChannelId, std::string_view cookie, std::string_view password,
                             const QVL_CHANNEL_INFO& info, std::string_view extension, std::vector<uint8_t>& body);
uint32_t ParseBroadcastStartEx(std::span<const uint8_t> body, BroadcastStart& out);
uint32_t ParseBroadcastStart(std::span<const uint8_t> body, BroadcastStart& out);
// The header parameter of a broadcast start: the sub-stream count, at most 32.
uint8_t BroadcastStartParam(int32_t subStreamCount);

// BROADCAST_INFO (56): an update's sequence number and its field text.
struct BroadcastInfoMessage {
  static constexpr uint16_t kCode = QvlMsg::QVL_BROADCAST_INFO;
  uint32_t sequence = 0;
  std::string text;

  bool operator==(const BroadcastInfoMessage&) const = default;
};
void Fields(auto& io, BodyRef<BroadcastInfoMessage> auto& body) {
  io.U32(body.sequence);
  io.LengthPrefixed(body.text);
}

uint32_t BuildBroadcastInfo(uint32_t sequence, std::string_view text, std::vector<uint8_t>& body);
// kResultInvalidLength for a body shorter than 8 bytes or a text length past the body.
uint32_t ParseBroadcastInfo(std::span<const uint8_t> body, BroadcastInfoMessage& out);

// The twelve keys of the update text, in the order they are written and applied. A key
// absent from a text stays empty here.
struct BroadcastInfo {
  std::optional<int32_t> cat;         // CAT
  std::optional<int32_t> maxVw;       // MV
  std::optional<int32_t> maxWarning;  // MAXWARNING
  std::optional<int64_t> bropt;       // BOPT
  std::optional<int32_t> resH;        // RESHOR
  std::optional<int32_t> resV;        // RESVER
  std::optional<int32_t> qV;          // QUALITYV
  std::optional<int32_t> fps;         // FPS
  std::optional<int32_t> playlist;    // PLAYLIST
  std::optional<std::string> title;   // TITLE, UTF-8
  std::optional<std::string> desc;    // DESC, UTF-8
  std::optional<std::string> password;  // PWD, UTF-8

  bool operator==(const BroadcastInfo&) const = default;
};

// A field text (CQVLString): "CAT=1;MV=2;...", numbers in decimal, texts URL-encoded; a
// text that is there is written even when empty.
std::string FormatBroadcastInfoText(const BroadcastInfo& info);
// Read as field texts are: each key is the first ';' piece starting with "KEY="; an empty
// piece ends the search. Numbers take their leading decimal number (none gives 0); texts
// are percent-decoded and end at a decoded zero byte.
BroadcastInfo ParseBroadcastInfoText(std::string_view text);

// BROADCAST_STOP (57) and BROADCAST_BLOCK (58) have empty bodies. BROADCAST_STOP_EX (66):
// the stop error.
std::vector<uint8_t> BuildBroadcastStopEx(uint32_t stopError);
uint32_t ParseBroadcastStopEx(std::span<const uint8_t> body, uint32_t& stopError);

// CHANNEL_ID_REQ (61) and CHANNEL_ID_REQ_EX (70): the caller's options word.
std::vector<uint8_t> BuildChannelIdRequest(uint32_t options);
uint32_t ParseChannelIdRequest(std::span<const uint8_t> body, uint32_t& options);
// CHANNEL_ID_RES (62): a 32-bit root channel id; CHANNEL_ID_RES_EX (71): 64 bits.
std::vector<uint8_t> BuildChannelIdResponse(uint32_t rootChannelId);
std::vector<uint8_t> BuildChannelIdResponseEx(uint64_t rootChannelId);
uint32_t ParseChannelIdResponse(std::span<const uint8_t> body, uint64_t& rootChannelId);
uint32_t ParseChannelIdResponseEx(std::span<const uint8_t> body, uint64_t& rootChannelId);

// The records the receive path's decoder hands out, one per code, read and written by the
// parsers and builders above. Their encoders append the body without the payload check;
// the message builder makes it.
struct ChannelInfoExBody : ChannelInfoReply {
  static constexpr uint16_t kCode = QvlMsg::QVL_CHANNEL_INFO_EX;
  bool operator==(const ChannelInfoExBody&) const = default;
};
struct ChannelInfoBody : ChannelInfoReply {
  static constexpr uint16_t kCode = qvl::QvlMsg::QVL_CHANNEL_INFO;
  bool operator==(const ChannelInfoBody&) const = default;
};
struct BroadcastStartExBody : BroadcastStart {
  static constexpr uint16_t kCode = QvlMsg::QVL_BROADCAST_START_EX;
  bool operator==(const BroadcastStartExBody&) const = default;
};
struct BroadcastStartBody : BroadcastStart {
  static constexpr uint16_t kCode = QvlMsg::QVL_BROADCAST_START;
  bool operator==(const BroadcastStartBody&) const = default;
};
struct BroadcastStopExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_BROADCAST_STOP_EX;
  uint32_t stopError = 0;
  bool operator==(const BroadcastStopExBody&) const = default;
};
void Fields(auto& io, BodyRef<BroadcastStopExBody> auto& body) { io.U32(body.stopError); }
struct ChannelIdReqBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_CHANNEL_ID_REQ;
  uint32_t options = 0;
  bool operator==(const ChannelIdReqBody&) const = default;
};
void Fields(auto& io, BodyRef<ChannelIdReqBody> auto& body) { io.U32(body.options); }
struct ChannelIdReqExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_CHANNEL_ID_REQ_EX;
  uint32_t options = 0;
  bool operator==(const ChannelIdReqExBody&) const = default;
};
void Fields(auto& io, BodyRef<ChannelIdReqExBody> auto& body) { io.U32(body.options); }
struct ChannelIdResBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_CHANNEL_ID_RES;
  uint32_t rootChannelId = 0;
  bool operator==(const ChannelIdResBody&) const = default;
};
void Fields(auto& io, BodyRef<ChannelIdResBody> auto& body) { io.U32(body.rootChannelId); }
struct ChannelIdResExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_CHANNEL_ID_RES_EX;
  uint64_t rootChannelId = 0;
  bool operator==(const ChannelIdResExBody&) const = default;
};
void Fields(auto& io, BodyRef<ChannelIdResExBody> auto& body) { io.U64(body.rootChannelId); }

uint32_t ParseBody(std::span<const uint8_t> body, ChannelInfoExBody& out);
void EncodeBody(const ChannelInfoExBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, ChannelInfoBody& out);
void EncodeBody(const ChannelInfoBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, BroadcastStartExBody& out);
void EncodeBody(const BroadcastStartExBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, BroadcastStartBody& out);
void EncodeBody(const BroadcastStartBody& in, BodyWriter& out);
// The field-list bodies above are parsed and encoded by these.
using qvl::EncodeBody;
using qvl::ParseBody;

}  // namespace qvl::wire
