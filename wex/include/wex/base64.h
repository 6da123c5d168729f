// Base64 with the standard alphabet (RFC 4648: "+", "/", "=" padding) on one line.
// Decoding is strict: whole groups of four alphabet characters, padding only at the
// end of the last group and no stray bits in it, so a text decodes only when it is
// the one encoding of its bytes. Stateless and reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wex/bin.h"

namespace wex {

// Characters of the encoding of `size` bytes.
constexpr size_t Base64EncodedSize(size_t size) { return (size + 2) / 3 * 4; }
// The most bytes a text of `length` characters can decode to.
constexpr size_t Base64DecodedCapacity(size_t length) { return length / 4 * 3; }

// Writes the Base64EncodedSize(size) characters of the encoding to `out` (no terminator).
void Base64EncodeTo(const uint8_t* data, size_t size, char* out);
// Decodes `text` into `out`, which holds Base64DecodedCapacity(text.size()) bytes, and
// answers the number of bytes, or nothing for a malformed text (then `out` holds
// partial output). An empty text decodes to no bytes.
std::optional<size_t> Base64DecodeTo(std::string_view text, uint8_t* out);

// The encoding; "" for no bytes.
std::string Base64Encode(const void* data, size_t size);
// The decoded bytes, or nothing for a malformed text.
std::optional<std::string> Base64Decode(std::string_view text);

// `text` without leading spaces and tabs, and without trailing spaces, tabs, CR, LF and
// "-" while more than three characters remain: the blanks that pasted and mailed texts
// carry around their Base64.
std::string_view TrimBase64Blanks(std::string_view text);

}  // namespace wex

// The encoding of `in` in a new zero-filled block of 2 * length + 7 bytes that holds the
// terminated text, for the CONNECT handshake's Basic credential. `out` gets the block
// and the text length, and the caller frees the block with free. Answers 0, or -1 for a
// null argument, an input whose text would not fit a BIN, or no memory (then `out` is
// left untouched). An empty input gives "".
int Base64EncodeCore(const BIN* in, BIN* out);
