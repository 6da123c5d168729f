#include "wire/peer_list.h"

#include <arpa/inet.h>

namespace qvl {
namespace {

// The sequences are 32 bits in the plain reply and 64 in the extended one.
void Sequence(auto& io, auto& value) {
  if constexpr (sizeof(value) == 8) {
    io.U64(value);
  } else {
    io.U32(value);
  }
}

// The entries the body holds whole, at most the declared count, bound the list.
template <typename Body>
uint32_t ParseList(std::span<const uint8_t> body, Body& out) {
  BodyReader reader(body);
  FieldReader io(reader);
  uint32_t declared = 0;
  Sequence(io, out.first_seq);
  Sequence(io, out.last_seq);
  io.U32(declared);
  if (!io.ok()) return kResultInvalidLength;
  using Entry = typename decltype(out.entries)::value_type;
  uint64_t whole = reader.remaining() / Entry::kSize;
  uint64_t count = declared < whole ? declared : whole;
  out.entries.resize(static_cast<size_t>(count));
  for (Entry& entry : out.entries) Fields(io, entry);
  // Bytes after a cut-short entry list are part of an entry, not the attributes.
  uint32_t attributes = 0;
  if (count == declared && reader.U32(attributes)) out.list_attributes = attributes;
  return kResultOk;
}

template <typename Body>
void EncodeList(const Body& in, BodyWriter& out) {
  FieldWriter io(out);
  Sequence(io, in.first_seq);
  Sequence(io, in.last_seq);
  io.U32(static_cast<uint32_t>(in.entries.size()));
  for (const auto& entry : in.entries) Fields(io, entry);
  if (in.list_attributes) io.U32(*in.list_attributes);
}

}  // namespace

std::string Ipv4Text(uint32_t address) {
  in_addr binary{};
  binary.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &binary, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

bool IsNumericAddress(std::string_view text, int family) {
  if (text.empty() || text.size() >= kIpv6TextField + 1) return false;
  std::string terminated(text);
  unsigned char binary[sizeof(in6_addr)];
  if (family == 4) return inet_pton(AF_INET, terminated.c_str(), binary) == 1;
  if (family == 6) return inet_pton(AF_INET6, terminated.c_str(), binary) == 1;
  return false;
}

uint32_t ParseBody(std::span<const uint8_t> body, ListResBody& out) { return ParseList(body, out); }
void EncodeBody(const ListResBody& in, BodyWriter& out) { EncodeList(in, out); }
uint32_t ParseBody(std::span<const uint8_t> body, ListResExBody& out) { return ParseList(body, out); }
void EncodeBody(const ListResExBody& in, BodyWriter& out) { EncodeList(in, out); }

}  // namespace qvl
