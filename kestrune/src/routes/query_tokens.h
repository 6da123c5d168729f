// Splitting of the request texts the routes read: "&"-separated key=value tokens, and
// the report bodies' lines, records and fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The tokens of `text` split at `delimiter`: a token runs to the next delimiter, the
// text after the last one is the last token, and an empty token (two delimiters in a
// row, or one at the start) ends the scan. At most `max_tokens` are taken.
std::vector<std::string_view> SplitTokens(std::string_view text, std::string_view delimiter,
                                          size_t max_tokens = 4096);

// The value of the last token that begins with `key` (which includes its "="), or
// nothing when no token does. A leading "?" is not part of the first token.
struct QueryValue {
  bool found = false;
  std::string value;
};
QueryValue FindQueryValue(std::string_view query, std::string_view key);

// A decimal 32-bit value: text that does not start with a number reads 0, values past
// the range are held at its limits.
int32_t ReadDecimal(std::string_view text);
uint32_t ReadUnsignedDecimal(std::string_view text);

// Whether `text` is a numeric IPv4 or IPv6 address.
bool IsNumericAddress(const std::string& text);
