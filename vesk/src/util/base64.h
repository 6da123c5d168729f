// Base64 (RFC 4648 standard alphabet, "=" padding, one line) over the crypto
// library's Base64 filter streams. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

// One line, no line breaks; "" for no bytes or on failure.
std::string Base64Encode(const uint8_t* data, size_t size);

// The decoded bytes; "" for empty or malformed input. The input is one line of
// padded Base64.
std::string Base64Decode(const char* text, size_t size);

}  // namespace vesk
