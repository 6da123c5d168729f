/*
 * Computes MD5 digests piece by piece, with a one-call form that returns hex text. MD5Init sets
 * the start state, MD5Transform or its swapped twin takes data in pieces of any size, and MD5Final
 * pads the message and leaves the digest in the context. All of them feed Update, which keeps an
 * unfinished block in the context's buffer and passes full 64-byte blocks to RunBlock. A context
 * needs MD5Init before its first data and again before another message.
 */
#include "wex/md5.h"

#include <bit>
#include <cstring>

#include "wex/strings.h"

namespace {

// One constant for each of the 64 steps, in step order.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Rows are the rounds and columns the step modulo 4: step 21 lies in round 1, column 1, and
// rotates by 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Copied with memcpy because full blocks are read straight from the caller's data, which may have
// any alignment.
uint32_t HostWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The block's words are little-endian: read them in host order and swap on hosts
// where that order differs (the flag's case).
template <bool kSwap>
void TransformBlock(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    uint32_t w = HostWord(block + 4 * i);
    x[i] = kSwap ? __builtin_bswap32(w) : w;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    int round = i / 16;
    // g picks the message word. Each round uses all 16 words once, in its own order: round 1
    // begins with words 1, 6, 11 and round 2 with 5, 8, 11.
    switch (round) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    // The order matters: c must take the old b before b changes, and a is replaced last because
    // the sum still needs its old value.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + std::rotl(a + f + kSine[i] + x[g], kShift[round][i % 4]);
    a = t;
  }
  // Adding to the state the block started from, modulo 2^32, is what chains the blocks together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// The block's words are little-endian. On the little-endian hosts the engine runs on
// the plain transform reads them in host order; a big-endian host sets the flag and
// has every word swapped.
void RunBlock(uint32_t state[4], const uint8_t* block, bool swap) {
  if (swap) {
    TransformBlock<true>(state, block);
  } else {
    TransformBlock<false>(state, block);
  }
}

void Update(MD5Context* context, const uint8_t* data, size_t length, bool swap) {
  if (length == 0) return;
  // The fill level of the buffer, so it must be read before the count moves on: after 70 bytes, 6
  // are waiting.
  size_t used = context->count_low % 64;
  uint64_t count = (static_cast<uint64_t>(context->count_high) << 32 | context->count_low) + length;
  context->count_high = static_cast<uint32_t>(count >> 32);
  context->count_low = static_cast<uint32_t>(count);
  if (used > 0) {
    // Example: with 60 bytes waiting and 10 new ones, 4 complete the block, it is run, and the
    // other 6 end up at the start of the buffer.
    size_t take = 64 - used < length ? 64 - used : length;
    std::memcpy(context->buffer + used, data, take);
    data += take;
    length -= take;
    if (used + take < 64) return;
    RunBlock(context->state, context->buffer, swap);
  }
  while (length >= 64) {
    RunBlock(context->state, data, swap);
    data += 64;
    length -= 64;
  }
  if (length > 0) std::memcpy(context->buffer, data, length);
}

}  // namespace

void MD5Init(MD5Context* context) {
  std::memset(context, 0, sizeof(*context));
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void MD5Transform(MD5Context* context, const uint8_t* data, size_t length) {
  if (context == nullptr || (data == nullptr && length > 0)) return;
  Update(context, data, length, context->big_endian != 0);
}

void MD5TransformSwapped(MD5Context* context, const uint8_t* data, size_t length) {
  if (context == nullptr || (data == nullptr && length > 0)) return;
  Update(context, data, length, true);
}

uint8_t* MD5Final(MD5Context* context) {
  // Taken before the padding, because Update counts padding bytes too.
  uint64_t bits = (static_cast<uint64_t>(context->count_high) << 32 | context->count_low) * 8;
  uint8_t length_bytes[8];
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  static constexpr uint8_t kPadding[64] = {0x80};
  size_t used = context->count_low % 64;
  // Fills up to 56 bytes modulo 64, which leaves room for the 8 length bytes. With 10 bytes used
  // the pad is 46; with 56 used it is 64 and runs into another block. It is never 0, so the 0x80
  // mark always goes in.
  size_t pad = used < 56 ? 56 - used : 120 - used;
  bool swap = context->big_endian != 0;
  Update(context, kPadding, pad, swap);
  Update(context, length_bytes, 8, swap);
  for (int i = 0; i < 4; ++i) {
    uint32_t s = context->state[i];
    // The digest overwrites the buffer, and the caller gets a pointer into the context, valid only
    // as long as the context is.
    for (int k = 0; k < 4; ++k) context->buffer[4 * i + k] = static_cast<uint8_t>(s >> (8 * k));
  }
  std::memset(context->buffer + 16, 0, 4);
  return context->buffer;
}

std::string wex::Md5Hex(const void* data, size_t size) {
  MD5Context context;
  MD5Init(&context);
  MD5Transform(&context, static_cast<const uint8_t*>(data), size);
  // The digest lies in the local context, so it is turned into text before that goes.
  return ToLowerHex(MD5Final(&context), 16);
}
