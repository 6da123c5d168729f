// Standard Base64 (RFC 4648 alphabet, "=" padding) into a BIN, as the HTTP CONNECT
// handshake needs it for its Basic credential.
#pragma once

#include "wex/bin.h"

// Encodes `in` into a new zero-filled block of 2 * length + 7 bytes that holds the
// terminated text; `out` gets the block and the text length, and the caller frees the
// block with free. Answers 0, or -1 for a null argument, an input whose text would not
// fit a BIN, or no memory (then `out` is left untouched). An empty input gives "".
int Base64EncodeCore(const BIN* in, BIN* out);
