// BIN: the length-and-pointer byte buffer in which the old engine passes message
// bodies and media payloads. The holder owns the block, which comes from malloc and
// goes back with free; {0, null} is the empty buffer. A buffer never holds more than
// kBinMaxLength bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct BIN {
  uint32_t length;
  uint8_t* data;
};
static_assert(offsetof(BIN, length) == 0);
static_assert(offsetof(BIN, data) == 8);
static_assert(sizeof(BIN) == 16);

inline constexpr size_t kBinMaxLength = 0x3FFFFFFF;

// Makes `bin` a new block of `size` bytes, each set to `fill`; size 0 gives {0, null}.
// Answers 0, or -1 for a null record, a size above kBinMaxLength or no memory. The
// previous block is not freed: owners free it first.
int BINAlloc(BIN* bin, size_t size, uint8_t fill);

// Makes `bin` a new copy of `size` bytes at `source`; size 0 gives {0, null}. Answers 0
// or -1 (null record, size above kBinMaxLength, null source with a size, no memory; on
// no memory the record is left {0, null}). The previous block is not freed.
int BINSet(BIN* bin, const void* source, size_t size);

// Appends `size` bytes at `source` to `bin`, growing its block. Answers 0 or -1 (null
// record, null source with a size, a total above kBinMaxLength, no memory); on
// failure the record keeps its old block and length.
int BINAppend(BIN* bin, const void* source, size_t size);
