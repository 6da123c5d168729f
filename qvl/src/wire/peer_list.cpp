#include "wire/peer_list.h"

#include <arpa/inet.h>

namespace qvl {
namespace {

template <typename Sequence>
bool ReadSequence(BodyReader& reader, Sequence& out) {
  if constexpr (sizeof(Sequence) == 8) {
    return reader.U64(out);
  } else {
    return reader.U32(out);
  }
}

template <typename Sequence>
void WriteSequence(Sequence value, BodyWriter& out) {
  if constexpr (sizeof(Sequence) == 8) {
    out.U64(value);
  } else {
    out.U32(value);
  }
}

template <typename Body>
uint32_t ParseList(std::span<const uint8_t> body, Body& out) {
  BodyReader reader(body);
  uint32_t declared = 0;
  if (!ReadSequence(reader, out.first_seq) || !ReadSequence(reader, out.last_seq) || !reader.U32(declared)) {
    return kResultInvalidLength;
  }
  using Entry = typename decltype(out.entries)::value_type;
  uint64_t whole = reader.remaining() / Entry::kSize;
  uint64_t count = declared < whole ? declared : whole;
  out.entries.resize(static_cast<size_t>(count));
  for (Entry& entry : out.entries) ReadEntry(reader, entry);
  // Bytes after a cut-short entry list are part of an entry, not the attributes.
  uint32_t attributes = 0;
  if (count == declared && reader.U32(attributes)) out.list_attributes = attributes;
  return kResultOk;
}

template <typename Body>
void EncodeList(const Body& in, BodyWriter& out) {
  WriteSequence(in.first_seq, out);
  WriteSequence(in.last_seq, out);
  out.U32(static_cast<uint32_t>(in.entries.size()));
  for (const auto& entry : in.entries) WriteEntry(entry, out);
  if (in.list_attributes) out.U32(*in.list_attributes);
}

}  // namespace

bool ReadEntry(BodyReader& reader, QVL_PEER_ENTRY& out) {
  if (!reader.Has(QVL_PEER_ENTRY::kSize)) return false;
  return reader.U32(out.ipv4) && reader.U16(out.port) && reader.U16(out.attributes) && reader.U32(out.id);
}

bool ReadEntry(BodyReader& reader, QVL_PEER_ENTRY_EX& out) {
  if (!reader.Has(QVL_PEER_ENTRY_EX::kSize)) return false;
  return reader.Text(kIpv4TextField, out.ipv4) && reader.Text(kIpv6TextField, out.ipv6) && reader.U16(out.port) &&
         reader.U16(out.flags) && reader.U64(out.attributes) && reader.U64(out.id);
}

void WriteEntry(const QVL_PEER_ENTRY& in, BodyWriter& out) {
  out.U32(in.ipv4);
  out.U16(in.port);
  out.U16(in.attributes);
  out.U32(in.id);
}

void WriteEntry(const QVL_PEER_ENTRY_EX& in, BodyWriter& out) {
  out.Text(in.ipv4, kIpv4TextField);
  out.Text(in.ipv6, kIpv6TextField);
  out.U16(in.port);
  out.U16(in.flags);
  out.U64(in.attributes);
  out.U64(in.id);
}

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

uint32_t ParseBody(std::span<const uint8_t> body, ListReqBody& out) {
  BodyReader reader(body);
  return reader.U32(out.session_id) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const ListReqBody& in, BodyWriter& out) { out.U32(in.session_id); }

uint32_t ParseBody(std::span<const uint8_t> body, ListReqExBody& out) {
  BodyReader reader(body);
  return reader.U64(out.session_id) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const ListReqExBody& in, BodyWriter& out) { out.U64(in.session_id); }

uint32_t ParseBody(std::span<const uint8_t> body, ListResBody& out) { return ParseList(body, out); }
void EncodeBody(const ListResBody& in, BodyWriter& out) { EncodeList(in, out); }
uint32_t ParseBody(std::span<const uint8_t> body, ListResExBody& out) { return ParseList(body, out); }
void EncodeBody(const ListResExBody& in, BodyWriter& out) { EncodeList(in, out); }

}  // namespace qvl
