#include "wire/member_info_messages.h"

namespace qvl {

uint32_t ParseBody(std::span<const uint8_t> body, MemberInfoBody& out) {
  BodyReader reader(body);
  if (!reader.Has(kMemberInfoLength)) return kResultInvalidLength;
  MemberInfoBody read;
  reader.U32(read.peer_id);
  reader.U32(read.ipv4);
  reader.U16(read.port);
  reader.U16(read.attribute);
  reader.U32(read.version);
  reader.U32(read.bandwidth);
  reader.U32(read.members);
  reader.U32(read.time_to_live);
  reader.U32(read.buffer_map_first);
  reader.U32(read.buffer_map_last);
  reader.U32(read.depth);
  if ((read.attribute & kMemberInfoIspBit) != 0 && body.size() == kMemberInfoIspLength) reader.U32(read.isp_index);
  out = read;
  return kResultOk;
}

void EncodeBody(const MemberInfoBody& in, BodyWriter& out) {
  out.U32(in.peer_id);
  out.U32(in.ipv4);
  out.U16(in.port);
  out.U16(in.attribute);
  out.U32(in.version);
  out.U32(in.bandwidth);
  out.U32(in.members);
  out.U32(in.time_to_live);
  out.U32(in.buffer_map_first);
  out.U32(in.buffer_map_last);
  out.U32(in.depth);
  if ((in.attribute & kMemberInfoIspBit) != 0) out.U32(in.isp_index);
}

uint32_t ParseBody(std::span<const uint8_t> body, MemberInfoExBody& out) {
  BodyReader reader(body);
  if (!reader.Has(kMemberInfoExLength)) return kResultInvalidLength;
  MemberInfoExBody read;
  uint16_t reserved = 0;
  uint64_t first = 0;
  uint64_t last = 0;
  reader.U64(read.peer_id);
  reader.Text(kIpv4TextField, read.ipv4);
  reader.Text(kIpv6TextField, read.ipv6);
  reader.U16(read.port);
  reader.U16(reserved);
  reader.U64(read.attribute);
  reader.U32(read.version);
  reader.U32(read.bandwidth);
  reader.U32(read.members);
  reader.U32(read.time_to_live);
  reader.U64(first);
  reader.U64(last);
  reader.U32(read.depth);
  reader.U32(read.isp_index);
  read.buffer_map_first = static_cast<int64_t>(first);
  read.buffer_map_last = static_cast<int64_t>(last);
  out = std::move(read);
  return kResultOk;
}

void EncodeBody(const MemberInfoExBody& in, BodyWriter& out) {
  out.U64(in.peer_id);
  out.Text(in.ipv4, kIpv4TextField);
  out.Text(in.ipv6, kIpv6TextField);
  out.U16(in.port);
  out.U16(0);
  out.U64(in.attribute);
  out.U32(in.version);
  out.U32(in.bandwidth);
  out.U32(in.members);
  out.U32(in.time_to_live);
  out.U64(static_cast<uint64_t>(in.buffer_map_first));
  out.U64(static_cast<uint64_t>(in.buffer_map_last));
  out.U32(in.depth);
  out.U32(in.isp_index);
}

}  // namespace qvl
