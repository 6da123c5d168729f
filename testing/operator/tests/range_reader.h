// Reads a byte-range answer back the way the engine's media-origin client does: a
// "Content-Range" header for a single range, else the "Content-Range" lines of a
// multipart/byteranges body, each followed by CR LF CR LF and the part's bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace imitation_tests {

struct SplitRanges {
  std::string data;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

// "bytes 100-199/1000" (also behind "Content-Range: ") -> (100, 199); (0, 0) when unreadable.
std::pair<uint32_t, uint32_t> ParseContentRange(const std::string& text);

SplitRanges SplitByteRanges(const std::map<std::string, std::string>& headers, const std::string& body);

// Header lines "Name: value" of a header block, first entry of a name kept.
std::map<std::string, std::string> HeaderMap(const std::string& header_text);

}  // namespace imitation_tests
