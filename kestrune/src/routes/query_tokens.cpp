/*
 * Splits and reads request text without changing it: tokens are views into the caller's text,
 * which must outlive them, while FindQueryValue returns a copy. The number readers take leading
 * digits and ignore what follows.
 */
#include "routes/query_tokens.h"

#include <arpa/inet.h>

#include <climits>

// "a&b&&c" gives "a" and "b", and "a&" gives just "a". An empty delimiter gives no tokens.
std::vector<std::string_view> SplitTokens(std::string_view text, std::string_view delimiter, size_t max_tokens) {
  std::vector<std::string_view> tokens;
  if (delimiter.empty()) return tokens;
  size_t position = 0;
  while (position < text.size() && tokens.size() < max_tokens) {
    const size_t end = text.find(delimiter, position);
    const std::string_view token = text.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position);
    if (token.empty()) break;
    tokens.push_back(token);
    if (end == std::string_view::npos) break;
    position = end + delimiter.size();
  }
  return tokens;
}

QueryValue FindQueryValue(std::string_view query, std::string_view key) {
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  QueryValue result;
  for (std::string_view token : SplitTokens(query, "&")) {
    if (token.substr(0, key.size()) != key) continue;
    result.found = true;
    // For the key "a=", "?a=1&a=2" gives "2"; found separates an empty value from a missing key.
    result.value = std::string(token.substr(key.size()));
  }
  return result;
}

int32_t ReadDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Holding at INT32_MAX + 1 stops overflow on long input and still lets "-2147483648" read
    // exactly; without the sign it becomes 2147483647.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  return static_cast<int32_t>(value > INT32_MAX ? INT32_MAX : value);
}

// Takes neither sign nor leading spaces, so "-5" reads 0.
uint32_t ReadUnsignedDecimal(std::string_view text) {
  uint64_t value = 0;
  for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

bool IsNumericAddress(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}
