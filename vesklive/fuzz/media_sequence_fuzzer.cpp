// The start-index reader over arbitrary playlist text: never out of bounds, never a
// value the engine's 32-bit indexes cannot hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/media_sequence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t sequence = vesk::MediaSequence(std::string_view(reinterpret_cast<const char*>(data), size));
  if (sequence < -1 || sequence > 0xFFFFFFFFll) std::abort();
  return 0;
}
