/*
 * Hands both reply forms to the same counted-entries reader and writer; the entry type of the
 * vector passed in selects the plain or _EX layout.
 */
#include "wire/member_list_messages.h"

namespace qvl {

uint32_t ParseBody(std::span<const uint8_t> body, MemberListResBody& out) { return ParseCountedEntries(body, out.entries); }
void EncodeBody(const MemberListResBody& in, BodyWriter& out) { WriteCountedEntries(in.entries, out); }
uint32_t ParseBody(std::span<const uint8_t> body, MemberListResExBody& out) { return ParseCountedEntries(body, out.entries); }
void EncodeBody(const MemberListResExBody& in, BodyWriter& out) { WriteCountedEntries(in.entries, out); }

}  // namespace qvl
