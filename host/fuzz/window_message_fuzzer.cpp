/*
 * Traps when an input that decodes as a window message does not re-encode to identical bytes.
 */
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>

#include "platform/window_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool answer = false;
  auto message = platform::DecodeWindowMessage(std::span<const uint8_t>(data, size), &answer);
  if (message) {
    auto wire = platform::EncodeWindowMessage(*message, answer);
    // Sizes are compared first because std::equal reads wire.size() bytes from data.
    if (wire.size() != size || !std::equal(wire.begin(), wire.end(), data)) __builtin_trap();
  }
  return 0;
}
