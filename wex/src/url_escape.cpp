/*
 * Percent-encodes bytes for URLs and decodes them again. EscapeUrlByte makes the decision for one
 * byte, and both encoders loop over it with a three-byte scratch buffer. UrlEscape works on a
 * counted string, so embedded NULs are encoded too, while URLEscape and URLUnescape stop at the
 * first NUL and write into a caller's buffer that they terminate.
 */
#include "wex/url_escape.h"

namespace wex {

namespace {

bool IsAlphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool KeptAsIs(unsigned char c, UrlEscapeStyle style) {
  if (IsAlphanumeric(c) || c == '-' || c == '.' || c == '_') return true;
  if (style == UrlEscapeStyle::kUnreserved) return c == '~';
  return c == '!' || c == '(' || c == ')' || c == '*';
}

}  // namespace

size_t EscapeUrlByte(unsigned char byte, UrlEscapeStyle style, char out[3]) {
  if (KeptAsIs(byte, style)) {
    out[0] = static_cast<char>(byte);
    return 1;
  }
  const char* digits = style == UrlEscapeStyle::kUnreserved ? "0123456789ABCDEF" : "0123456789abcdef";
  out[0] = '%';
  out[1] = digits[byte >> 4];
  out[2] = digits[byte & 0xF];
  return 3;
}

std::string UrlEscape(std::string_view text, UrlEscapeStyle style) {
  std::string out;
  out.reserve(text.size());
  char escaped[3];
  // The call fills escaped before append runs, so passing the pointer first is harmless.
  for (char c : text) out.append(escaped, EscapeUrlByte(static_cast<unsigned char>(c), style, escaped));
  return out;
}

}  // namespace wex

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t URLEscape(const char* source, char* output, size_t output_size) {
  if (output == nullptr || output_size == 0) return 0;
  size_t n = 0;
  char escaped[3];
  for (const char* p = source; p != nullptr && *p != '\0'; ++p) {
    size_t length = wex::EscapeUrlByte(static_cast<unsigned char>(*p), wex::UrlEscapeStyle::kParameter, escaped);
    // An escape is written whole or not at all, with one byte kept for the terminator: for "a b"
    // and output_size 4, the space needs 1 + 3 + 1 = 5, so the result is "a".
    if (n + length + 1 > output_size) break;
    for (size_t i = 0; i < length; ++i) output[n++] = escaped[i];
  }
  output[n] = '\0';
  return n;
}

size_t URLUnescape(const char* source, char* output, size_t output_size) {
  if (output == nullptr || output_size == 0) return 0;
  size_t n = 0;
  const char* p = source;
  while (p != nullptr && *p != '\0' && n + 1 < output_size) {
    // The && order keeps the reads inside the string: p[2] is read only once p[1] is a hex digit,
    // hence not the NUL. "%41" gives 4 << 4 | 1 = 0x41, while a broken escape such as "%4" is
    // copied as it stands.
    if (*p == '%' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
      output[n++] = static_cast<char>(HexValue(p[1]) << 4 | HexValue(p[2]));
      p += 3;
    } else if (*p == '+') {
      output[n++] = ' ';
      ++p;
    } else {
      output[n++] = *p++;
    }
  }
  output[n] = '\0';
  return n;
}
