// The 20-byte message header, the table of message codes and the header check. Pure
// functions over bytes: the connections that own sockets call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "result_codes.h"

namespace qvl {

inline constexpr uint8_t kProtocolVersion = 0x40;  // '@'
inline constexpr uint64_t kAnyChannel = 0xFFFFFFFFFFFFFFFFull;
inline constexpr size_t kHeaderSize = 20;

// A message object's scratch buffer bounds what it builds and what it accepts: its
// capacity less the header.
inline constexpr uint32_t kPayloadLimit = 1048576 - 20;       // the 1 MiB object
inline constexpr uint32_t kSmallPayloadLimit = 131072 - 20;  // the 128 KiB object

// The header in host order; the wire holds every field big-endian.
struct QVL_MSG_HEADER {
  uint8_t version = kProtocolVersion;
  uint8_t param = 0;
  uint16_t code = 0;
  uint32_t reserved = 0;
  uint64_t chid = kAnyChannel;
  uint32_t length = 0;

  bool operator==(const QVL_MSG_HEADER&) const = default;
};

// A header as the builders write it: version, param, code, reserved 0, chid, length.
QVL_MSG_HEADER MakeHeader(uint16_t code, uint64_t chid, uint32_t length, uint8_t param = 0,
                          uint8_t version = kProtocolVersion);
std::array<uint8_t, kHeaderSize> EncodeHeader(const QVL_MSG_HEADER& header);
// Nothing unless `wire` holds at least 20 bytes; only the first 20 are read.
std::optional<QVL_MSG_HEADER> DecodeHeader(std::span<const uint8_t> wire);

// Validates a received header: version, code in 1..265, chid (unless either side is
// all ones; both halves compared), length within the checking object's payload limit.
uint32_t CheckMsgEx(uint64_t expected_chid, const QVL_MSG_HEADER* header, uint8_t expected_version,
                    uint32_t payload_limit = kPayloadLimit);
inline uint32_t CheckMsg(uint64_t expected_chid, const QVL_MSG_HEADER* header,
                         uint32_t payload_limit = kPayloadLimit) {
  return CheckMsgEx(expected_chid, header, kProtocolVersion, payload_limit);
}

// The message codes, scoped so that a code never hides a record of the same name
// (QvlMsg::QVL_CHANNEL_INFO is code 52, QVL_CHANNEL_INFO the channel record). The codes
// still convert to the header's uint16_t.
struct QvlMsg {
  enum Code : uint16_t {
    ALERT = 6,
    QVL_BROADCAST_STOP_V1 = 10,
    NEG_UPLOAD_REQ = 18,
    NEG_ON = 19,
    NEG_ACK = 20,
    QVL_BROADCAST_BLOCK_V1 = 21,
    NEG_START_EX = 38,
    QVL_CHANNEL_ON = 50,
    QVL_CHANNEL_INFO = 52,
    QVL_REDIRECT_INFO = 53,
    QVL_VIDEO_DATA = 54,
    QVL_AUDIO_DATA = 55,
    QVL_BROADCAST_INFO = 56,
    QVL_BROADCAST_STOP = 57,
    QVL_BROADCAST_BLOCK = 58,
    QVL_VIEWER_STOP = 59,
    QVL_BROADCAST_TERMINATE = 60,
    QVL_CHANNEL_ID_REQ = 61,
    QVL_CHANNEL_ID_RES = 62,
    QVL_IP_INFO_REQ = 63,
    QVL_IP_INFO_RES = 64,
    QVL_BROADCAST_STOP_EX = 66,
    QVL_BROADCAST_START = 68,
    QVL_VIEWER_START = 69,
    QVL_CHANNEL_ID_REQ_EX = 70,
    QVL_CHANNEL_ID_RES_EX = 71,
    QVL_BROADCAST_START_EX = 72,
    QVL_VIEWER_START_EX = 73,
    QVL_CHANNEL_INFO_EX = 74,
    QVL_REDIRECT_INFO_EX = 75,
    QVL_VIEWER_STOP_EX = 77,
    QVL_LIST_REQ = 81,
    QVL_LIST_RES = 82,
    QVL_SVC_REQ = 83,
    QVL_SVC_RES = 84,
    QVL_SVC_ACK = 85,
    QVL_SVC_ADD = 86,
    QVL_SVC_DEL = 87,
    QVL_INFO_REQ = 88,
    QVL_INFO_RES = 89,
    QVL_MEMBER_INFO = 90,
    QVL_SVC_STOP = 91,
    QVL_PEER_NOTIFY = 92,
    QVL_MONITOR_REQ = 93,
    QVL_MONITOR_RES = 94,
    QVL_MEMBER_LIST_REQ = 95,
    QVL_MEMBER_LIST_RES = 96,
    QVL_CHANNEL_LIST_REQ = 97,
    QVL_CHANNEL_LIST_RES = 98,
    QVL_PEER_NOTIFY_EX = 99,
    QVL_SVC_REQ_EX = 100,
    QVL_SVC_ADD_EX = 101,
    QVL_SVC_DEL_EX = 102,
    QVL_LIST_REQ_EX = 103,
    QVL_LIST_RES_EX = 104,
    QVL_MEMBER_INFO_EX = 105,
    QVL_MEMBER_LIST_REQ_EX = 106,
    QVL_MEMBER_LIST_RES_EX = 107,
    QVL_CHANNEL_LIST_REQ_EX = 108,
    QVL_CHANNEL_LIST_RES_EX = 109,
    QVL_PEER_INFO = 110,
    QVL_SYS_NOTIFY = 113,
    QVL_CONV_REQ = 129,
    QVL_CONV_RES = 130,
  };
};

enum class Handling : uint8_t { kNo, kYes, kInline };

struct MessageCodeInfo {
  uint16_t code;
  const char* name;
  bool built;         // the engine builds it
  Handling handled;   // the engine's receive side takes it
  uint32_t fixed_size;  // the body's fixed part: a shorter body is refused unread
};

// Every code of the protocol, in code order.
std::span<const MessageCodeInfo> MessageCodes();
// Nothing for a code the protocol does not have (such codes pass the header check).
const MessageCodeInfo* FindMessageCode(uint16_t code);

}  // namespace qvl
