// Payload blocks that the engine hands to a host (the read and copy exports) and takes
// back through the free exports. A host reading a stream takes and gives back one block
// per unit; straight from malloc, the allocator returned the pages of every freed 64 KiB
// payload to the system and faulted them in again for the next one. Freed blocks are
// kept by power-of-two size class instead, up to a small bound per class.
//
// A block carries a small head in front of it, so only pointers from these functions may
// be given back or resized.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl {

// Blocks above this size are not kept once given back.
inline constexpr size_t kPayloadBlockKeptMax = size_t{1} << 20;
// Bytes kept per size class (at least two blocks of every class).
inline constexpr size_t kPayloadBlockKeptPerClass = size_t{4} << 20;

// A block of at least `size` bytes (contents undefined), or nullptr when memory is short.
// `size` 0 gives nullptr: an empty payload has no block.
uint8_t* TakePayloadBlock(size_t size);
// The block's bytes moved into one of at least `size` bytes, like realloc; a null block
// takes a new one. nullptr when memory is short, the old block then still valid.
uint8_t* ResizePayloadBlock(uint8_t* block, size_t size);
// Gives a block back (null does nothing).
void GivePayloadBlock(uint8_t* block);

// A copy of `size` bytes in a new block: 0, or -1 when memory is short (out then null).
// The same contract as BINSet, for payloads that go to a host.
int CopyToPayloadBlock(const uint8_t* source, size_t size, uint8_t** out);

// Blocks currently kept (tests).
size_t KeptPayloadBlocks();

}  // namespace qvl
