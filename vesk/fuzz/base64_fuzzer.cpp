// Feeds arbitrary text to the Base64 decoder that the config service's answers go
// through. What decodes must encode back to the same text, except for the unused low
// bits of a padded last quantum.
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
  if (again.size() != size) std::abort();
  size_t body = size - (text[size - 1] == '=' ? (text[size - 2] == '=' ? 3 : 2) : 0);
  if (again.compare(0, body, text, body) != 0) std::abort();
  return 0;
}
