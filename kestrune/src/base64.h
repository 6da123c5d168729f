// The manager's Base64 decoder (RFC 4648 alphabet). The decoded bytes live in a heap
// buffer owned by the caller's DataBuffer and are given back with Base64FreeBuffer.
#pragma once

#include <cstdint>

struct DataBuffer;

// Decodes `text` into a new buffer in `out`: 0 on success; -1 for a null argument, no
// memory, a length (after blank trimming) that is not a multiple of 4, or a character
// outside the alphabet. On failure `out` is left empty.
int32_t Base64DecodeAlloc(const char* text, DataBuffer* out);

// Frees the bytes (when any) and zeroes the record; null is ignored.
void Base64FreeBuffer(DataBuffer* buffer);
