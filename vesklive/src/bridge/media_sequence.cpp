/*
 * Walks the text line by line and lets the first line with the tag decide, even when its value is
 * unusable.
 */
#include "bridge/media_sequence.h"

namespace vesk {

int64_t MediaSequence(std::string_view playlist) {
  constexpr std::string_view kTag = "#EXT-X-MEDIA-SEQUENCE";
  size_t start = 0;
  while (start < playlist.size()) {
    size_t end = playlist.find('\n', start);
    std::string_view line = playlist.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? playlist.size() : end + 1;
    size_t colon = line.rfind(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != kTag) continue;
    std::string_view value = line.substr(colon + 1);
    int64_t result = 0;
    size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') {
      // Tested after each digit, so a long number cannot overflow the 64-bit sum: from 4294967295
      // one more digit gives at most 42949672959, which is refused at once.
      result = result * 10 + (value[digits] - '0');
      // The engine's indexes are 32-bit: a larger value is no start index.
      if (result > 0xFFFFFFFFll) return -1;
      ++digits;
    }
    return digits == 0 ? -1 : result;
  }
  return -1;
}

}  // namespace vesk
