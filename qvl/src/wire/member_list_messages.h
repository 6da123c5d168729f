// The member-list exchange: a node asks a candidate for the members it knows (with its
// session id) and gets a count and that many peer entries back. The engine asks with the
// _EX request and takes either reply. Pure: bytes in, records out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wire/body_fields.h"
#include "wire/body_reader.h"
#include "wire/message_framing.h"
#include "wire/peer_list.h"

namespace qvl {

struct MemberListReqBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_MEMBER_LIST_REQ;
  uint32_t session_id = 0;  // low 32 bits
  bool operator==(const MemberListReqBody&) const = default;
};
void Fields(auto& io, BodyRef<MemberListReqBody> auto& body) { io.U32(body.session_id); }

struct MemberListReqExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_MEMBER_LIST_REQ_EX;
  uint64_t session_id = 0;
  bool operator==(const MemberListReqExBody&) const = default;
};
void Fields(auto& io, BodyRef<MemberListReqExBody> auto& body) { io.U64(body.session_id); }

template <typename Entry, uint16_t Code>
struct MemberListResOf {
  static constexpr uint16_t kCode = Code;
  std::vector<Entry> entries;
  bool operator==(const MemberListResOf&) const = default;
};
using MemberListResBody = MemberListResOf<QVL_PEER_ENTRY, QvlMsg::QVL_MEMBER_LIST_RES>;
using MemberListResExBody = MemberListResOf<QVL_PEER_ENTRY_EX, QvlMsg::QVL_MEMBER_LIST_RES_EX>;

// All or nothing: a count that is negative (as a signed number) or not below the body
// length, or an entry that does not lie wholly within the body, gives kResultInvalidLength and
// no entries.
uint32_t ParseBody(std::span<const uint8_t> body, MemberListResBody& out);
void EncodeBody(const MemberListResBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, MemberListResExBody& out);
void EncodeBody(const MemberListResExBody& in, BodyWriter& out);

}  // namespace qvl
