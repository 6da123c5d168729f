// The peer entries that every list message names a node with, and the peer-list request
// and reply. The address texts are kept as received; IsNumericAddress tells whether one
// may be used as a connect address (no name is ever resolved from the wire).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/body_fields.h"
#include "wire/body_reader.h"
#include "wire/message_framing.h"

namespace qvl {

inline constexpr uint64_t kPeerAttrServer = 0x10;  // QVL_PEER_ATTR_SERVER: a relay server
inline constexpr uint16_t kRedirectFlagMigrate = 0x1;  // QVL_REDIRECT_FLAG_MIGRATE

// 12 bytes: the IPv4 address (host order here, network order on the wire), port,
// attributes (flags in a redirection) and the low 32 bits of the id.
struct QVL_PEER_ENTRY {
  static constexpr size_t kSize = 12;
  uint32_t ipv4 = 0;
  uint16_t port = 0;
  uint16_t attributes = 0;
  uint32_t id = 0;
  bool operator==(const QVL_PEER_ENTRY&) const = default;
};
void Fields(auto& io, BodyRef<QVL_PEER_ENTRY> auto& entry) {
  io.U32(entry.ipv4);
  io.U16(entry.port);
  io.U16(entry.attributes);
  io.U32(entry.id);
}

// 100 bytes: IPv4 text[16], IPv6 text[64], port, flags, attributes, id. A text that fills
// its field has no terminating zero and reads as the whole field.
struct QVL_PEER_ENTRY_EX {
  static constexpr size_t kSize = 100;
  std::string ipv4;
  std::string ipv6;
  uint16_t port = 0;
  uint16_t flags = 0;
  uint64_t attributes = 0;
  uint64_t id = 0;
  bool operator==(const QVL_PEER_ENTRY_EX&) const = default;
};
void Fields(auto& io, BodyRef<QVL_PEER_ENTRY_EX> auto& entry) {
  io.Text(entry.ipv4, kIpv4TextField);
  io.Text(entry.ipv6, kIpv6TextField);
  io.U16(entry.port);
  io.U16(entry.flags);
  io.U64(entry.attributes);
  io.U64(entry.id);
}

// A body that is a u32 count and that many entries: refused (kResultInvalidLength) when
// the count is negative, not below the body's length, or names more than the body holds.
template <typename Entry>
uint32_t ParseCountedEntries(std::span<const uint8_t> body, std::vector<Entry>& entries) {
  entries.clear();
  BodyReader reader(body);
  uint32_t count = 0;
  if (!reader.U32(count) || static_cast<int32_t>(count) < 0 || count >= body.size()) return kResultInvalidLength;
  if (!reader.Has(uint64_t{count} * Entry::kSize)) return kResultInvalidLength;
  entries.resize(count);
  FieldReader io(reader);
  for (Entry& entry : entries) Fields(io, entry);
  return kResultOk;
}

template <typename Entry>
void WriteCountedEntries(const std::vector<Entry>& entries, BodyWriter& out) {
  FieldWriter io(out);
  io.U32(static_cast<uint32_t>(entries.size()));
  for (const Entry& entry : entries) Fields(io, entry);
}

// Dotted text of an address held in host order (0x7F000001 gives "127.0.0.1").
std::string Ipv4Text(uint32_t address);
// True only for a numeric IPv4 (family 4) or IPv6 (family 6) literal.
bool IsNumericAddress(std::string_view text, int family);

struct ListReqBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_LIST_REQ;
  uint32_t session_id = 0;  // low 32 bits
  bool operator==(const ListReqBody&) const = default;
};
void Fields(auto& io, BodyRef<ListReqBody> auto& body) { io.U32(body.session_id); }

struct ListReqExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_LIST_REQ_EX;
  uint64_t session_id = 0;
  bool operator==(const ListReqExBody&) const = default;
};
void Fields(auto& io, BodyRef<ListReqExBody> auto& body) { io.U64(body.session_id); }

// Only whole entries are read, at most the declared count; the list attributes are read
// when all declared entries were there and four more bytes follow.
template <typename Sequence, typename Entry, uint16_t Code>
struct ListResOf {
  static constexpr uint16_t kCode = Code;
  static constexpr uint32_t kAttrNoCandidateWait = 0x1;
  Sequence first_seq = 0;
  Sequence last_seq = 0;
  std::vector<Entry> entries;
  std::optional<uint32_t> list_attributes;
  bool operator==(const ListResOf&) const = default;
};
using ListResBody = ListResOf<uint32_t, QVL_PEER_ENTRY, QvlMsg::QVL_LIST_RES>;
using ListResExBody = ListResOf<uint64_t, QVL_PEER_ENTRY_EX, QvlMsg::QVL_LIST_RES_EX>;

// A reply shorter than its fixed part gives kResultInvalidLength; its handler then does nothing.
uint32_t ParseBody(std::span<const uint8_t> body, ListResBody& out);
void EncodeBody(const ListResBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, ListResExBody& out);
void EncodeBody(const ListResExBody& in, BodyWriter& out);

}  // namespace qvl
