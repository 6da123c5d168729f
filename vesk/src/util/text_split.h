// Views-only text helpers for header lines and range lists; they never copy.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// The non-empty runs of characters not in `delimiters`, in order.
std::vector<std::string_view> SplitByAny(std::string_view text, std::string_view delimiters);

// Before and after the first `separator`; (text, "") when it does not occur.
std::pair<std::string_view, std::string_view> SplitOnce(std::string_view text, std::string_view separator);

bool StartsWith(std::string_view text, std::string_view prefix);

}  // namespace vesk
