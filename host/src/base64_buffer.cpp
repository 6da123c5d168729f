/*
 * Decodes Base64 text into a malloc'ed buffer that the caller owns and hands back to
 * Base64FreeBuffer.
 */
#include "host/base64_buffer.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "host/data_buffer.h"
#include "wex/base64.h"

int32_t Base64DecodeAlloc(const char* text, DataBuffer* out) {
  if (text == nullptr || out == nullptr) return -1;
  *out = DataBuffer{};
  const std::string_view trimmed = wex::TrimBase64Blanks(text);
  const size_t capacity = wex::Base64DecodedCapacity(trimmed.size());
  // The length field has 32 bits, so a larger result is refused before anything is allocated.
  if (capacity > UINT32_MAX) return -1;
  // At least one byte, so that an empty text still yields a valid (empty) buffer.
  auto* bytes = static_cast<uint8_t*>(std::malloc(capacity + 1));
  if (bytes == nullptr) return -1;
  std::optional<size_t> size = wex::Base64DecodeTo(trimmed, bytes);
  if (!size) {
    // On bad input the caller's buffer stays empty, as it was cleared on entry.
    std::free(bytes);
    return -1;
  }
  out->data = bytes;
  out->length = static_cast<uint32_t>(*size);
  return 0;
}

// Clearing the structure makes a second call harmless, since free accepts null.
void Base64FreeBuffer(DataBuffer* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer->data);
  *buffer = DataBuffer{};
}
