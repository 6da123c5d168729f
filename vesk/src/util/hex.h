// Hexadecimal texts: digests by the crypto library's digest names, fixed-width
// numbers, and a short random text. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

// Lowercase hex digest, e.g. HexDigest("sha256", ...) gives 64 characters;
// "" when the library does not know `name`.
std::string HexDigest(const char* name, const uint8_t* data, size_t size);

// Exactly `width` lowercase hex characters, zero-padded on the left. A value that
// needs more than `width` digits gives all zeros.
std::string ToHex(uint64_t value, size_t width);

// Ten lowercase hex characters from a freshly seeded Mersenne Twister. Not for
// secrets: the generator is not a cryptographic one.
std::string RandomHexString();

}  // namespace vesk
