// A player's request path and Host header, as the loopback server reads them first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/request_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto path = vesk::ParseStreamPath(text, &error)) {
    if (path->key.empty() || path->location.empty() || path->location.back() != '/') __builtin_trap();
  }
  (void)vesk::IsLoopbackHost(text, 9092);
  return 0;
}
