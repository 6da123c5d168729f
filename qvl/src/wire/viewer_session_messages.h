// Bodies of the viewer session messages: start and stop of a viewing session, alerts,
// system notices, video-time conversion, the ISP lookup and the bandwidth-test start.
// Each is read and written from its field list; a parser refuses a body shorter than its
// fixed part (kResultInvalidLength) and reads nothing past the body.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/body_fields.h"
#include "wire/body_reader.h"
#include "wire/message_framing.h"

namespace qvl {

struct AlertBody {
  static constexpr uint16_t kCode = QvlMsg::ALERT;
  uint32_t alert_code = 0;
  bool operator==(const AlertBody&) const = default;
};
void Fields(auto& io, BodyRef<AlertBody> auto& body) { io.U32(body.alert_code); }

// The cookie, password, bandwidth and port that both viewer-start forms begin with.
void ViewerStartHead(auto& io, auto& start) {
  io.LengthPrefixed(start.cookie);
  io.Password(start.password);
  io.U32(start.up_bandwidth);
  io.U16(start.port);
}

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
void Fields(auto& io, BodyRef<ViewerStartExBody> auto& body) {
  ViewerStartHead(io, body);
  io.Zero(2);
  io.U64(body.attributes);
}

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
void Fields(auto& io, BodyRef<ViewerStartBody> auto& body) {
  ViewerStartHead(io, body);
  io.U16(body.attributes);
}

struct ViewerStopExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_VIEWER_STOP_EX;
  uint64_t session_id = 0;
  uint32_t reason = 0;
  bool operator==(const ViewerStopExBody&) const = default;
};
void Fields(auto& io, BodyRef<ViewerStopExBody> auto& body) {
  io.U64(body.session_id);
  io.U32(body.reason);
}

struct ViewerStopBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_VIEWER_STOP;
  uint32_t session_id = 0;  // low 32 bits
  uint32_t reason = 0;
  bool operator==(const ViewerStopBody&) const = default;
};
void Fields(auto& io, BodyRef<ViewerStopBody> auto& body) {
  io.U32(body.session_id);
  io.U32(body.reason);
}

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
void Fields(auto& io, BodyRef<SysNotifyBody> auto& body) {
  io.U64(body.time_stamp);
  io.U32(body.notice_code);
  io.LengthPrefixed(body.text);
}

struct ConvReqBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_CONV_REQ;
  static constexpr uint32_t kVideoTimeToSequence = 2;
  uint32_t kind = kVideoTimeToSequence;
  uint64_t video_time = 0;
  bool operator==(const ConvReqBody&) const = default;
};
void Fields(auto& io, BodyRef<ConvReqBody> auto& body) {
  io.U32(body.kind);
  io.U64(body.video_time);
}

struct ConvResBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_CONV_RES;
  uint64_t sequence = 0;
  bool operator==(const ConvResBody&) const = default;
};
void Fields(auto& io, BodyRef<ConvResBody> auto& body) { io.U64(body.sequence); }

struct IpInfoReqBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_IP_INFO_REQ;
  static constexpr uint32_t kIspAndAddresses = 3;
  uint32_t options = kIspAndAddresses;
  bool operator==(const IpInfoReqBody&) const = default;
};
void Fields(auto& io, BodyRef<IpInfoReqBody> auto& body) { io.U32(body.options); }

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
// The port, then ten zero bytes nobody reads.
void Fields(auto& io, BodyRef<NegStartExBody> auto& body) {
  io.U16(body.port);
  io.Zero(10);
}

// 0 or kResultInvalidLength; the address part is optional, so it is not a plain field list.
uint32_t ParseBody(std::span<const uint8_t> body, IpInfoResBody& out);
void EncodeBody(const IpInfoResBody& in, BodyWriter& out);

}  // namespace qvl
