// The engine's names for Base64 (standard alphabet, "=" padding, one line) over the
// utility library's codec. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wex/base64.h"

namespace vesk {

// One line, no line breaks; "" for no bytes.
inline std::string Base64Encode(const uint8_t* data, size_t size) { return wex::Base64Encode(data, size); }

// The decoded bytes; "" for empty or malformed input. The input is one line of
// padded Base64, the one encoding of its bytes.
inline std::string Base64Decode(const char* text, size_t size) {
  if (text == nullptr) return {};
  return wex::Base64Decode(std::string_view(text, size)).value_or(std::string());
}

}  // namespace vesk
