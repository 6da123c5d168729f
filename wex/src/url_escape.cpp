#include "wex/url_escape.h"

namespace {

bool KeptAsIs(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '(': case ')': case '*': case '-': case '.': case '_':
      return true;
    default:
      return false;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t URLEscape(const char* source, char* output, size_t output_size) {
  if (output == nullptr || output_size == 0) return 0;
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (const char* p = source; p != nullptr && *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (KeptAsIs(c)) {
      if (n + 2 > output_size) break;
      output[n++] = static_cast<char>(c);
    } else {
      if (n + 4 > output_size) break;
      output[n++] = '%';
      output[n++] = kHex[c >> 4];
      output[n++] = kHex[c & 0xF];
    }
  }
  output[n] = '\0';
  return n;
}

size_t URLUnescape(const char* source, char* output, size_t output_size) {
  if (output == nullptr || output_size == 0) return 0;
  size_t n = 0;
  const char* p = source;
  while (p != nullptr && *p != '\0' && n + 1 < output_size) {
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
