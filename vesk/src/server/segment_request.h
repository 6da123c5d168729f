// Segment and ranged segment requests to the media origin: the pure pieces that the
// media-origin client (FennLiveServer) uses to read a ranged answer and to decide what it
// answers the requester. Nothing here does I/O; every function is safe on any input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "msg/message.h"
#include "server/http_client.h"

namespace vesk {

// The bytes of every range found in a ranged answer, end to end, and the ranges.
struct ByteRangeSplit {
  Bytes data;
  RangePairs ranges;
  uint64_t total = 0;  // the complete length the answer gives ("/1000"); 0 when none or parts disagree
};

// (first, last) of a Content-Range value ("bytes 100-199/1000") or of a whole header
// line ("Content-Range: bytes 100-199/1000"); (0, 0) when it holds none.
std::pair<uint32_t, uint32_t> ParseContentRange(std::string_view text);
// The complete length of a Content-Range value or header line ("bytes 100-199/1000":
// 1000); 0 when it is "*", missing or not a number that fits in 32 bits.
uint64_t ParseContentRangeTotal(std::string_view text);

// Splits a ranged answer: a single range ("Content-Range" header, the whole body is the
// data) or a multipart/byteranges body whose parts end their headers with
// "Content-Range". Header names are matched exactly. Another content type, or a part
// whose header block does not end right after its "Content-Range" line, gives an empty
// result. A part never contributes bytes past the end of the body.
ByteRangeSplit SplitByteRanges(const HeaderMap& headers, std::span<const uint8_t> body);

// The number of bytes the ranges cover, summed in 64 bits; nothing when a pair has
// first > last.
std::optional<uint64_t> RangeByteCount(const RangePairs& ranges);

// What the client does with a completed ranged GET.
struct RangeAnswer {
  enum class Kind {
    kWholeSegment,  // 200: reply 1001 with `data` (the whole body)
    kRanges,        // 206 that adds up: reply 1002 with `data` and `ranges`
    kDropped,       // 206 whose ranges are missing, start with (0, 0) or do not add up
    kFailed,        // any other status: an ERROR line
  };
  Kind kind = Kind::kDropped;
  uint32_t status = 0;
  size_t body_size = 0;  // of the answer as received, for the log line
  Bytes data;
  RangePairs ranges;
  uint64_t total = 0;  // for kRanges: the segment's size by the origin (0: not given)
};
// Consumes the response's body.
RangeAnswer DecideRangeAnswer(RangeResponse& response);

// The URL of a segment request: as given when it begins with "http", else "https://" + it.
std::string SegmentUrl(std::string_view url);
// The range text in double quotes, with '"' and '\' escaped, for log lines.
std::string QuoteRangeText(std::string_view text);
// Whether a range text is a non-empty list of "first-last" pairs of decimal numbers
// joined by "," (the only form that may go into a Range header).
bool IsRangeText(std::string_view text);
// "first-last,first-last..." of the pairs; "" for none.
std::string RangeText(const RangePairs& ranges);

}  // namespace vesk
