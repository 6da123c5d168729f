#include <cstddef>
#include <cstdint>
#include <string>

#include "base64.h"
#include "host/data_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at the first NUL, as callers do
  DataBuffer out;
  if (Base64DecodeAlloc(text.c_str(), &out) == 0 && out.length > text.size()) __builtin_trap();
  Base64FreeBuffer(&out);
  return 0;
}
