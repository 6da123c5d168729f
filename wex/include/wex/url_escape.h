// Percent-encoding of byte strings for URLs and the old engine's parameter strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wex {

// Which bytes stay as they are; every other byte becomes "%" and two hex digits.
enum class UrlEscapeStyle {
  kParameter,   // A-Z a-z 0-9 ! ( ) * - . _ stay; lower-case hex
  kUnreserved,  // A-Z a-z 0-9 - . _ ~ stay (RFC 3986 unreserved); upper-case hex
};

// Writes the escape of one byte to `out` and answers its length, 1 or 3.
size_t EscapeUrlByte(unsigned char byte, UrlEscapeStyle style, char out[3]);

// The escape of every byte of `text`.
std::string UrlEscape(std::string_view text, UrlEscapeStyle style);

}  // namespace wex

// Both functions always terminate their output and answer the characters written.

// Escapes in the parameter style. An escape is written only when its three characters
// and the terminator still fit; copying stops at the first byte that does not fit.
size_t URLEscape(const char* source, char* output, size_t output_size);

// "%" with two hexadecimal digits (either case) becomes that byte, "+" a space; a "%"
// without two digits and every other byte are copied. Stops at the end of the source
// or when output_size - 1 bytes are written.
size_t URLUnescape(const char* source, char* output, size_t output_size);
