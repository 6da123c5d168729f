/*
 * Reads and writes the ISP lookup answer, whose head is shared by both directions and whose two
 * fixed-width address texts are optional.
 */
#include "wire/viewer_session_messages.h"

namespace qvl {
namespace {

// The part before the addresses, which only the flags and the body length decide.
void HeadFields(auto& io, BodyRef<IpInfoResBody> auto& body) {
  io.U32(body.flags);
  io.U16(body.unused);
  io.U16(body.isp_index);
  io.LengthPrefixed(body.isp_name);
}

}  // namespace

uint32_t ParseBody(std::span<const uint8_t> body, IpInfoResBody& out) {
  BodyReader reader(body);
  FieldReader io(reader);
  IpInfoResBody read;
  HeadFields(io, read);
  if (!io.ok()) return kResultInvalidLength;
  // A set flag with too few bytes behind it is no error: the head is kept and the addresses stay
  // empty.
  read.has_addresses = (read.flags & IpInfoResBody::kFlagAddresses) != 0 && reader.Has(kIpv4TextField + kIpv6TextField);
  if (read.has_addresses) {
    io.Text(read.ipv4, kIpv4TextField);
    io.Text(read.ipv6, kIpv6TextField);
  }
  out = std::move(read);
  return kResultOk;
}

void EncodeBody(const IpInfoResBody& in, BodyWriter& out) {
  FieldWriter io(out);
  HeadFields(io, in);
  // The flags are written as given, so the caller must set kFlagAddresses along with
  // has_addresses, or the parser skips the addresses.
  if (in.has_addresses) {
    io.Text(in.ipv4, kIpv4TextField);
    io.Text(in.ipv6, kIpv6TextField);
  }
}

}  // namespace qvl
