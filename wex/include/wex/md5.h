// MD5 (RFC 1321) for the old engine's authentication tokens. The caller sets a context
// up with MD5Init, feeds its data through MD5Transform and takes the digest from
// MD5Final, which leaves it at the start of the context's block buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct MD5Context {
  uint32_t state[4];
  uint32_t count_high;  // bytes processed, high and low 32-bit halves
  uint32_t count_low;
  uint8_t buffer[64];
  // 1 on big-endian hosts, whose block transform byte-swaps each input word; this
  // engine always uses 0.
  uint32_t big_endian;
};
static_assert(offsetof(MD5Context, state) == 0);
static_assert(offsetof(MD5Context, count_high) == 16);
static_assert(offsetof(MD5Context, count_low) == 20);
static_assert(offsetof(MD5Context, buffer) == 24);
static_assert(offsetof(MD5Context, big_endian) == 88);
static_assert(sizeof(MD5Context) == 92);

// Standard initial state, count 0, flag 0.
void MD5Init(MD5Context* context);
// Feeds `length` bytes; every completed 64-byte block is transformed at once. A context
// whose flag is 1 goes through MD5TransformSwapped.
void MD5Transform(MD5Context* context, const uint8_t* data, size_t length);
// The same for big-endian hosts: each input word is byte-swapped from host order.
void MD5TransformSwapped(MD5Context* context, const uint8_t* data, size_t length);
// Pads, appends the bit count, runs the last transform and writes the 16-byte digest
// (followed by a zero 32-bit word) into the buffer; answers a pointer to it.
uint8_t* MD5Final(MD5Context* context);

namespace wex {
// The 32 lower-case hexadecimal digits of the MD5 digest of `size` bytes.
std::string Md5Hex(const void* data, size_t size);
}  // namespace wex
