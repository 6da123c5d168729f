/*
 * Reads and writes the plain member information body. One field list serves both directions, so
 * the two cannot drift apart in order or width.
 */
#include "wire/member_info_messages.h"

namespace qvl {
namespace {

// Everything but the ISP index, which the attribute and the body length decide.
void FixedFields(auto& io, BodyRef<MemberInfoBody> auto& body) {
  io.U32(body.peer_id);
  io.U32(body.ipv4);
  io.U16(body.port);
  io.U16(body.attribute);
  io.U32(body.version);
  io.U32(body.bandwidth);
  io.U32(body.members);
  io.U32(body.time_to_live);
  io.U32(body.buffer_map_first);
  io.U32(body.buffer_map_last);
  io.U32(body.depth);
}

}  // namespace

uint32_t ParseBody(std::span<const uint8_t> body, MemberInfoBody& out) {
  BodyReader reader(body);
  FieldReader io(reader);
  // Read into a local record, so a body that ends early leaves `out` untouched.
  MemberInfoBody read;
  FixedFields(io, read);
  if (!io.ok()) return kResultInvalidLength;
  // With bit 12 set, a 42-byte body still parses: its index stays 0 and the extra bytes are
  // ignored.
  if ((read.attribute & kMemberInfoIspBit) != 0 && body.size() == kMemberInfoIspLength) io.U32(read.isp_index);
  out = read;
  return kResultOk;
}

void EncodeBody(const MemberInfoBody& in, BodyWriter& out) {
  FieldWriter io(out);
  FixedFields(io, in);
  if ((in.attribute & kMemberInfoIspBit) != 0) io.U32(in.isp_index);
}

}  // namespace qvl
