// Base64 decoding into a DataBuffer, for texts that arrive pasted or mailed: blanks
// around the text are dropped, the rest must be strict Base64 (wex/base64.h).
#pragma once

#include <cstdint>

struct DataBuffer;

// Decodes `text` into a new heap buffer in `out`: 0 on success (an empty text gives an
// allocated buffer of no bytes); -1 for a null argument, no memory, or a text that is
// not Base64 once leading spaces and tabs and trailing blanks are dropped. On failure
// `out` is left empty.
int32_t Base64DecodeAlloc(const char* text, DataBuffer* out);

// Frees the bytes (when any) and zeroes the record; null is ignored.
void Base64FreeBuffer(DataBuffer* buffer);
