/*
 * Cuts text into views that point into the caller's characters, so the results last only as long
 * as that buffer.
 */
#include "util/text_split.h"

#include <algorithm>
#include <functional>

namespace vesk {

std::vector<std::string_view> SplitByAny(std::string_view text, std::string_view delimiters) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    // Skipping to the next non-delimiter drops empty pieces: ",a,,b" split at "," gives "a" and
    // "b".
    size_t begin = text.find_first_not_of(delimiters, pos);
    if (begin == std::string_view::npos) break;
    size_t end = text.find_first_of(delimiters, begin);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(begin, end - begin));
    pos = end;
  }
  return pieces;
}

std::pair<std::string_view, std::string_view> SplitOnce(std::string_view text, std::string_view separator) {
  auto found = std::search(text.begin(), text.end(),
                           std::boyer_moore_horspool_searcher(separator.begin(), separator.end()));
  // "k=v=w" splits at the first "=" into "k" and "v=w". A separator at the very end also leaves
  // the second half empty, so that alone does not show whether one was found.
  if (found == text.end()) return {text, std::string_view()};
  size_t at = static_cast<size_t>(found - text.begin());
  return {text.substr(0, at), text.substr(at + separator.size())};
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace vesk
