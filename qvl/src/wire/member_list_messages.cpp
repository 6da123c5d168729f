#include "wire/member_list_messages.h"

namespace qvl {
namespace {

template <typename Body>
uint32_t ParseMembers(std::span<const uint8_t> body, Body& out) {
  out.entries.clear();
  BodyReader reader(body);
  uint32_t count = 0;
  if (!reader.U32(count) || static_cast<int32_t>(count) < 0 || count >= body.size()) return kResultInvalidLength;
  using Entry = typename decltype(out.entries)::value_type;
  if (!reader.Has(uint64_t{count} * Entry::kSize)) return kResultInvalidLength;
  out.entries.resize(count);
  for (Entry& entry : out.entries) ReadEntry(reader, entry);
  return kResultOk;
}

template <typename Body>
void EncodeMembers(const Body& in, BodyWriter& out) {
  out.U32(static_cast<uint32_t>(in.entries.size()));
  for (const auto& entry : in.entries) WriteEntry(entry, out);
}

}  // namespace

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

uint32_t ParseBody(std::span<const uint8_t> body, MemberListResBody& out) { return ParseMembers(body, out); }
void EncodeBody(const MemberListResBody& in, BodyWriter& out) { EncodeMembers(in, out); }
uint32_t ParseBody(std::span<const uint8_t> body, MemberListResExBody& out) { return ParseMembers(body, out); }
void EncodeBody(const MemberListResExBody& in, BodyWriter& out) { EncodeMembers(in, out); }

}  // namespace qvl
