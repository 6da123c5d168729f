/*
 * Encodes a BIN as padded Base64 text, three bytes to four characters, writing to the output only
 * once nothing can fail.
 */
#include "utility/base64_core.h"

#include <cstdlib>

int Base64EncodeCore(const BIN* in, BIN* out) {
  if (in == nullptr || out == nullptr || (in->data == nullptr && in->length > 0)) return -1;
  size_t n = in->length;
  // Rounds up to whole groups: 4 input bytes give 6 / 3 * 4 = 8 characters.
  size_t text_length = (n + 2) / 3 * 4;
  if (text_length > kBinMaxLength) return -1;
  // Zero filling supplies the terminator, and the spare bytes cover padding: one input byte needs
  // 5 of its 9.
  auto* block = static_cast<uint8_t*>(std::calloc(2 * n + 7, 1));
  if (block == nullptr) return -1;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const uint8_t* src = in->data;
  uint8_t* dst = block;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = static_cast<uint32_t>(src[i]) << 16 | static_cast<uint32_t>(src[i + 1]) << 8 | src[i + 2];
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 0x3F];
    *dst++ = kAlphabet[(v >> 6) & 0x3F];
    *dst++ = kAlphabet[v & 0x3F];
  }
  // One byte left gives two characters: 0x4D splits into 19 and 16, hence "TQ==".
  if (n - i == 1) {
    uint32_t v = static_cast<uint32_t>(src[i]) << 16;
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 0x3F];
    *dst++ = '=';
    *dst++ = '=';
  } else if (n - i == 2) {
    uint32_t v = static_cast<uint32_t>(src[i]) << 16 | static_cast<uint32_t>(src[i + 1]) << 8;
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 0x3F];
    *dst++ = kAlphabet[(v >> 6) & 0x3F];
    *dst++ = '=';
  }
  out->data = block;
  out->length = static_cast<uint32_t>(text_length);
  return 0;
}
