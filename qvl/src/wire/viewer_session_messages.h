// Bodies of the viewer session messages: start and stop of a viewing session, alerts,
// system notices, video-time conversion, the ISP lookup and the bandwidth-test start.
// Each has a builder and a parser; a parser refuses a body shorter than its fixed part
// (kResultInvalidLength) and reads nothing past the body.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/body_reader.h"
#include "wire/message_framing.h"

namespace qvl {

struct AlertBody {
  static constexpr uint16_t kCode = QvlMsg::ALERT;
  uint32_t alert_code = 0;
  bool operator==(const AlertBody&) const = default;
};

// The cookie travels as UTF-8 bytes and never reaches a log.
struct ViewerStartExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_VIEWER_START_EX;
  std::string cookie;
  std::string password;
  uint32_t up_bandwidth = 0;  // kbit/s
  uint16_t port = 0;
  uint64_t attributes = 0;
  bool operator==(const ViewerStartExBody&) const = default;
};

// The plain form carries only the low 16 bits of the viewer attribute.
struct ViewerStartBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_VIEWER_START;
  std::string cookie;
  std::string password;
  uint32_t up_bandwidth = 0;
  uint16_t port = 0;
  uint16_t attributes = 0;
  bool operator==(const ViewerStartBody&) const = default;
};

struct ViewerStopExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_VIEWER_STOP_EX;
  uint64_t session_id = 0;
  uint32_t reason = 0;
  bool operator==(const ViewerStopExBody&) const = default;
};

struct ViewerStopBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_VIEWER_STOP;
  uint32_t session_id = 0;  // low 32 bits
  uint32_t reason = 0;
  bool operator==(const ViewerStopBody&) const = default;
};

// The text as received: a relay passes the body on unchanged; the handler cuts the text
// at its first zero byte.
struct SysNotifyBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_SYS_NOTIFY;
  static constexpr uint32_t kHoldOn = 4;
  static constexpr uint32_t kResurrected = 5;
  uint64_t time_stamp = 0;
  uint32_t notice_code = 0;
  std::string text;
  bool operator==(const SysNotifyBody&) const = default;
};

struct ConvReqBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_CONV_REQ;
  static constexpr uint32_t kVideoTimeToSequence = 2;
  uint32_t kind = kVideoTimeToSequence;
  uint64_t video_time = 0;
  bool operator==(const ConvReqBody&) const = default;
};

struct ConvResBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_CONV_RES;
  uint64_t sequence = 0;
  bool operator==(const ConvResBody&) const = default;
};

struct IpInfoReqBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_IP_INFO_REQ;
  static constexpr uint32_t kIspAndAddresses = 3;
  uint32_t options = kIspAndAddresses;
  bool operator==(const IpInfoReqBody&) const = default;
};

struct IpInfoResBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_IP_INFO_RES;
  static constexpr uint32_t kFlagIsp = 0x1;
  static constexpr uint32_t kFlagAddresses = 0x2;
  uint32_t flags = 0;
  uint16_t unused = 0;
  uint16_t isp_index = 0;  // 0: the name is looked up (ResolveISPIndex)
  std::string isp_name;
  // The address part is read only when flag bit 1 is set and all 80 bytes are there.
  bool has_addresses = false;
  std::string ipv4;
  std::string ipv6;
  bool operator==(const IpInfoResBody&) const = default;
};

struct NegStartExBody {
  static constexpr uint16_t kCode = QvlMsg::NEG_START_EX;
  uint16_t port = 0;
  bool operator==(const NegStartExBody&) const = default;
};

// Parsers answer 0 or kResultInvalidLength; builders append the body.
uint32_t ParseBody(std::span<const uint8_t> body, AlertBody& out);
void EncodeBody(const AlertBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, ViewerStartExBody& out);
void EncodeBody(const ViewerStartExBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, ViewerStartBody& out);
void EncodeBody(const ViewerStartBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, ViewerStopExBody& out);
void EncodeBody(const ViewerStopExBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, ViewerStopBody& out);
void EncodeBody(const ViewerStopBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, SysNotifyBody& out);
void EncodeBody(const SysNotifyBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, ConvReqBody& out);
void EncodeBody(const ConvReqBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, ConvResBody& out);
void EncodeBody(const ConvResBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, IpInfoReqBody& out);
void EncodeBody(const IpInfoReqBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, IpInfoResBody& out);
void EncodeBody(const IpInfoResBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, NegStartExBody& out);
void EncodeBody(const NegStartExBody& in, BodyWriter& out);

}  // namespace qvl
