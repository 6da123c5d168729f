// Byte texts for the wire tests: golden bodies written as hex, ASCII runs and their joins.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qvl_test {

using Bytes = std::vector<uint8_t>;

// Hex digits to bytes; anything else (blanks, separators) is skipped.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int nibbles = 0;
  uint8_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) continue;
    value = static_cast<uint8_t>(value << 4 | digit);
    if (++nibbles % 2 == 0) out.push_back(value);
  }
  return out;
}

inline Bytes Ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace qvl_test
