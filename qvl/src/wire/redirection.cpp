#include "wire/redirection.h"

namespace qvl {
namespace {

template <typename Body>
uint32_t ParseRedirect(std::span<const uint8_t> body, Body& out) {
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
void EncodeRedirect(const Body& in, BodyWriter& out) {
  out.U32(static_cast<uint32_t>(in.entries.size()));
  for (const auto& entry : in.entries) WriteEntry(entry, out);
}

}  // namespace

uint32_t ParseBody(std::span<const uint8_t> body, RedirectInfoBody& out) { return ParseRedirect(body, out); }
void EncodeBody(const RedirectInfoBody& in, BodyWriter& out) { EncodeRedirect(in, out); }
uint32_t ParseBody(std::span<const uint8_t> body, RedirectInfoExBody& out) { return ParseRedirect(body, out); }
void EncodeBody(const RedirectInfoExBody& in, BodyWriter& out) { EncodeRedirect(in, out); }

}  // namespace qvl
