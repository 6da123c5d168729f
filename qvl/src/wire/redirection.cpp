/*
 * Both redirect bodies have the same layout, so each function only hands its entry list to the
 * shared counted-entry helpers, and the parsers return the helper's result unchanged.
 */
#include "wire/redirection.h"

namespace qvl {

uint32_t ParseBody(std::span<const uint8_t> body, RedirectInfoBody& out) { return ParseCountedEntries(body, out.entries); }
void EncodeBody(const RedirectInfoBody& in, BodyWriter& out) { WriteCountedEntries(in.entries, out); }
uint32_t ParseBody(std::span<const uint8_t> body, RedirectInfoExBody& out) { return ParseCountedEntries(body, out.entries); }
void EncodeBody(const RedirectInfoExBody& in, BodyWriter& out) { WriteCountedEntries(in.entries, out); }

}  // namespace qvl
