// The member information a peer spreads about itself through the overlay, in the two
// forms a connection may use: the plain one (32-bit ids and buffer map, a 32-bit IPv4
// address, the ISP index only with attribute bit 12) and the _EX one (64-bit fields and
// both address texts). Pure: bytes in, records out.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "wire/body_fields.h"
#include "wire/body_reader.h"
#include "wire/message_framing.h"

namespace qvl {

inline constexpr uint32_t kMemberInfoIspBit = 0x1000;  // the plain form carries the ISP index
inline constexpr size_t kMemberInfoLength = 40;
inline constexpr size_t kMemberInfoIspLength = 44;
inline constexpr size_t kMemberInfoExLength = 140;

// QVL_MEMBER_INFO. The address travels as its four octets in network order; here the
// first octet is the top byte, so 10.1.2.3 is 0x0A010203.
struct MemberInfoBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_MEMBER_INFO;
  uint32_t peer_id = 0;  // low 32 bits
  uint32_t ipv4 = 0;
  uint16_t port = 0;
  uint16_t attribute = 0;  // low 16 bits
  uint32_t version = 0;
  uint32_t bandwidth = 0;  // kbps
  uint32_t members = 0;
  uint32_t time_to_live = 0;
  uint32_t buffer_map_first = 0;  // low 32 bits
  uint32_t buffer_map_last = 0;
  uint32_t depth = 0;
  uint32_t isp_index = 0;  // written with attribute bit 12 only
  bool operator==(const MemberInfoBody&) const = default;
};

// QVL_MEMBER_INFO_EX: the address texts are narrow, at most 16 and 64 bytes.
struct MemberInfoExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_MEMBER_INFO_EX;
  uint64_t peer_id = 0;
  std::string ipv4;
  std::string ipv6;
  uint16_t port = 0;
  uint64_t attribute = 0;
  uint32_t version = 0;
  uint32_t bandwidth = 0;
  uint32_t members = 0;
  uint32_t time_to_live = 0;
  int64_t buffer_map_first = 0;
  int64_t buffer_map_last = 0;
  uint32_t depth = 0;
  uint32_t isp_index = 0;
  bool operator==(const MemberInfoExBody&) const = default;
};
void Fields(auto& io, BodyRef<MemberInfoExBody> auto& body) {
  io.U64(body.peer_id);
  io.Text(body.ipv4, kIpv4TextField);
  io.Text(body.ipv6, kIpv6TextField);
  io.U16(body.port);
  io.Zero(2);
  io.U64(body.attribute);
  io.U32(body.version);
  io.U32(body.bandwidth);
  io.U32(body.members);
  io.U32(body.time_to_live);
  io.U64(body.buffer_map_first);
  io.U64(body.buffer_map_last);
  io.U32(body.depth);
  io.U32(body.isp_index);
}

// A body shorter than its layout gives kResultInvalidLength. The plain form reads the ISP
// index only when attribute bit 12 is set and the body is exactly 44 bytes; else it is 0.
uint32_t ParseBody(std::span<const uint8_t> body, MemberInfoBody& out);
// 44 bytes with attribute bit 12, else 40.
void EncodeBody(const MemberInfoBody& in, BodyWriter& out);

}  // namespace qvl
