// Feeds arbitrary text to the Base64 decoder that the config service's answers go
// through. What decodes must be the one encoding of its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::string decoded = vesk::Base64Decode(text, size);
  if (decoded.empty()) return 0;
  std::string again = vesk::Base64Encode(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size());
  if (again != std::string(text, size)) std::abort();
  return 0;
}
