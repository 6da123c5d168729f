/*
 * Decodes Base64 text in one pass: blanks are trimmed from both ends, the remaining length fixes
 * the allocation, and every four characters become three bytes. Padding counts as zero bits in the
 * loop, and its surplus bytes come off the length afterwards. The caller's record receives the
 * buffer only once the whole text has decoded, and the free function here releases it.
 */
#include "base64.h"

#include <cstdlib>
#include <cstring>

#include "host/data_buffer.h"

namespace {

// 0..63 for the alphabet, 64 for the padding character (zero bits), -1 otherwise.
int SextetOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

bool IsTrailingJunk(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-'; }

}  // namespace

int32_t Base64DecodeAlloc(const char* text, DataBuffer* out) {
  if (text == nullptr || out == nullptr) return -1;
  // Emptied before the checks below, so their early returns leave no stale pointer; a buffer the
  // record still held is not freed here.
  out->length = 0;
  out->data = nullptr;

  size_t begin = 0;
  while (text[begin] == ' ' || text[begin] == '\t') ++begin;
  size_t end = begin + std::strlen(text + begin);
  while (end - begin > 3 && IsTrailingJunk(text[end - 1])) --end;
  size_t count = end - begin;
  if (count % 4 != 0) return -1;
  if (count / 4 * 3 > UINT32_MAX) return -1;

  // At least one byte, so that an empty text still yields a valid (empty) buffer.
  auto* bytes = static_cast<uint8_t*>(std::malloc(count / 4 * 3 + 1));
  if (bytes == nullptr) return -1;
  size_t written = 0;
  for (size_t i = begin; i < end; i += 4) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = SextetOf(static_cast<unsigned char>(text[i + k]));
      if (v < 0) {
        std::free(bytes);
        return -1;
      }
      group = (group << 6) | static_cast<uint32_t>(v == 64 ? 0 : v);
    }
    bytes[written++] = static_cast<uint8_t>(group >> 16);
    bytes[written++] = static_cast<uint8_t>(group >> 8);
    bytes[written++] = static_cast<uint8_t>(group);
  }
  // Each closing '=' takes one filler byte off: "TWE=" decodes to 4D 61 00 and keeps length 2.
  if (count >= 1 && text[end - 1] == '=') --written;
  if (count >= 2 && text[end - 2] == '=') --written;
  out->data = bytes;
  out->length = static_cast<uint32_t>(written);
  return 0;
}

void Base64FreeBuffer(DataBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->data != nullptr) std::free(buffer->data);
  buffer->data = nullptr;
  buffer->length = 0;
}
