#include "wire/member_list_messages.h"

namespace qvl {

uint32_t ParseBody(std::span<const uint8_t> body, MemberListReqBody& out) {
  BodyReader reader(body);
  return reader.U32(out.session_id) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const MemberListReqBody& in, BodyWriter& out) { out.U32(in.session_id); }

uint32_t ParseBody(std::span<const uint8_t> body, MemberListReqExBody& out) {
  BodyReader reader(body);
  return reader.U64(out.session_id) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const MemberListReqExBody& in, BodyWriter& out) { out.U64(in.session_id); }

uint32_t ParseBody(std::span<const uint8_t> body, MemberListResBody& out) { return ParseCountedEntries(body, out.entries); }
void EncodeBody(const MemberListResBody& in, BodyWriter& out) { WriteCountedEntries(in.entries, out); }
uint32_t ParseBody(std::span<const uint8_t> body, MemberListResExBody& out) { return ParseCountedEntries(body, out.entries); }
void EncodeBody(const MemberListResExBody& in, BodyWriter& out) { WriteCountedEntries(in.entries, out); }

}  // namespace qvl
