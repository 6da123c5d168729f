// Response header blocks as a ranged GET hands them to ParseHeaderBlock.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vesk::HeaderMap map = vesk::ParseHeaderBlock(text);
  if (map.find("status") == map.end()) __builtin_trap();
  vesk::ParseUnsignedToken(text);
  return 0;
}
