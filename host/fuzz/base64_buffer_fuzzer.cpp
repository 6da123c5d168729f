// The decoder of the signed update description: whatever decodes must be the one
// encoding of its bytes once the blanks around it are dropped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/base64_buffer.h"
#include "host/data_buffer.h"
#include "wex/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first NUL, as callers do
  DataBuffer out;
  if (Base64DecodeAlloc(text.c_str(), &out) == 0) {
    if (out.length > text.size()) __builtin_trap();
    if (wex::Base64Encode(out.data, out.length) != wex::TrimBase64Blanks(text.c_str())) __builtin_trap();
  }
  Base64FreeBuffer(&out);
  return 0;
}
