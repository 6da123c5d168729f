// Percent-encoding of byte strings for URLs and the old engine's parameter strings.
// Both functions always terminate their output and answer the characters written.
#pragma once

#include <cstddef>

// Keeps A-Z a-z 0-9 and ! ( ) * - . _; every other byte becomes "%xx" in lower case.
// An escape is written only when its three characters and the terminator still fit;
// copying stops at the first byte that does not fit.
size_t URLEscape(const char* source, char* output, size_t output_size);

// "%" with two hexadecimal digits (either case) becomes that byte, "+" a space; a "%"
// without two digits and every other byte are copied. Stops at the end of the source
// or when output_size - 1 bytes are written.
size_t URLUnescape(const char* source, char* output, size_t output_size);
