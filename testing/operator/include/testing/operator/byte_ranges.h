// Answers to HTTP byte-range requests as a media origin gives them: the parsing of a
// "Range" header and the 200, 206 (single part or multipart/byteranges) or 416 answer
// for a resource held in memory. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport::imitation {

// One range of a "Range" header as written: "a-b", "a-" (to the end) or "-n" (the last n bytes).
struct RangeSpec {
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;  // for a suffix range ("-n") this is n
};

// The range set of a "bytes=..." header value; nothing when the value is not a valid
// bytes range set (the answer is then the whole resource, as for no header at all).
std::optional<std::vector<RangeSpec>> ParseRangeHeader(std::string_view value);

// An inclusive byte range resolved against a resource.
struct ResolvedRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const ResolvedRange&) const = default;
};

// The satisfiable ranges of `specs` for a resource of `size` bytes, in request order,
// each clamped to the resource; ranges that start at or past the end are left out.
std::vector<ResolvedRange> ResolveRanges(const std::vector<RangeSpec>& specs, uint64_t size);

struct RangeAnswerOptions {
  std::string boundary = "imitation-byteranges";
  // Write "content-range" in lower case (a fault some origins have).
  bool lowercase_content_range = false;
  // Answer 200 with the whole resource whatever was asked.
  bool ignore_ranges = false;
};

struct RangeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string content_type;
  std::string body;
};

// The answer to a GET of `content` (of type `content_type`) with the given "Range"
// header value (nothing: no header).
RangeAnswer BuildRangeAnswer(std::string_view content, std::string_view content_type,
                             const std::optional<std::string>& range_header, const RangeAnswerOptions& options = {});

}  // namespace testsupport::imitation
