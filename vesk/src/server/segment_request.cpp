/*
 * Reads ranged HTTP answers and builds or checks range texts. DecideRangeAnswer is the main path:
 * it picks the outcome by status and, for a 206, lets SplitByteRanges collect the ranges and their
 * bytes, then accepts them only if RangeByteCount equals the number of bytes collected. The
 * parsers report bad input through plain values, (0, 0) for a range and 0 for a total, so callers
 * test for these. The functions share no state and can be called in any order.
 */
#include "server/segment_request.h"

#include <algorithm>

namespace vesk {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Pieces of `text` between any of `separators`, empty pieces dropped.
template <typename Visit>
void ForEachPiece(std::string_view text, std::string_view separators, Visit visit) {
  // `visit` gets each piece with its offset in `text` and returns false to end the walk. Two
  // separators in a row give end == start, which is skipped, so "\r\n" splits lines without
  // producing empty ones.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && !visit(text.substr(start, end - start), start)) return;
    start = end + 1;
  }
}

constexpr std::string_view kContentRange = "Content-Range";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

}  // namespace

std::pair<uint32_t, uint32_t> ParseContentRange(std::string_view text) {
  std::vector<std::string_view> pieces;
  bool has_unit = false;
  ForEachPiece(text, "/ ", [&](std::string_view piece, size_t) {
    if (piece == "bytes") has_unit = true;
    pieces.push_back(piece);
    return true;
  });
  if (!has_unit || pieces.size() < 2) return {0, 0};
  std::string_view span = pieces[pieces.size() - 2];
  const size_t dash = span.find('-');
  if (dash == std::string_view::npos) return {0, 0};
  std::string_view first = span.substr(0, dash);
  std::string_view last = span.substr(dash + 1);
  if (first.empty() || last.empty() || !IsDigit(first.front()) || !IsDigit(last.front())) return {0, 0};
  return {ParseUnsignedToken(first), ParseUnsignedToken(last)};
}

uint64_t ParseContentRangeTotal(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return 0;
  std::string_view digits = text.substr(slash + 1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\r' || digits.back() == '\t'))
    digits.remove_suffix(1);
  // Ten digits are enough for 4294967295, the largest total accepted, and keep the 64-bit sum from
  // overflowing. 9999999999 passes this test but is turned into 0 by the last line.
  if (digits.empty() || digits.size() > 10) return 0;
  uint64_t total = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return 0;
    total = total * 10 + static_cast<uint64_t>(c - '0');
  }
  return total <= 0xFFFFFFFFu ? total : 0;
}

ByteRangeSplit SplitByteRanges(const HeaderMap& headers, std::span<const uint8_t> body) {
  ByteRangeSplit split;
  // A top-level header means a single range, so the body is taken whole and the content type is
  // not looked at.
  if (auto it = headers.find(std::string(kContentRange)); it != headers.end()) {
    split.data.assign(body.begin(), body.end());
    split.ranges.push_back(ParseContentRange(it->second));
    split.total = ParseContentRangeTotal(it->second);
    return split;
  }
  if (auto it = headers.find("Content-Type"); it != headers.end()) {
    std::string_view type;
    // Stops at the first piece, so "multipart/byteranges; boundary=X" compares as
    // "multipart/byteranges". The boundary is not needed: parts are found by their "Content-Range"
    // lines. An answer without a content type is walked as well.
    ForEachPiece(it->second, "; ", [&](std::string_view piece, size_t) {
      type = piece;
      return false;
    });
    if (type != "multipart/byteranges") return split;
  }
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  bool broken = false;
  bool first_part = true;
  size_t resume = 0;  // the walk does not look into bytes already taken as part data
  ForEachPiece(text, "\r\n", [&](std::string_view piece, size_t offset) {
    if (offset < resume || !piece.starts_with(kContentRange)) return true;
    const auto pair = ParseContentRange(piece);
    const size_t header_end = offset + piece.size();
    // The part's bytes start right after the blank line that ends its headers; a part
    // whose headers go on after "Content-Range" cannot be located.
    if (text.substr(header_end, kHeaderEnd.size()) != kHeaderEnd) {
      broken = true;
      return false;
    }
    // The match above proves that these four bytes lie inside the body, so start cannot pass its
    // end and the subtraction below cannot wrap.
    const size_t start = header_end + kHeaderEnd.size();
    // Widened to 64 bits because 0-4294967295 covers 4294967296 bytes, one more than 32 bits hold.
    const uint64_t wanted = pair.first <= pair.second ? uint64_t{pair.second} - pair.first + 1 : 0;
    // A cut-off part gives what is there: 100-199 with 60 bytes left adds 60. DecideRangeAnswer
    // then counts 100 against 60 and drops the answer.
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(wanted, body.size() - start));
    split.data.insert(split.data.end(), body.begin() + static_cast<std::ptrdiff_t>(start),
                      body.begin() + static_cast<std::ptrdiff_t>(start + taken));
    split.ranges.push_back(pair);
    const uint64_t total = ParseContentRangeTotal(piece);
    // The flag is needed because 0 also stands for disagreement: after totals of 1000 and 900, a
    // third part with 1000 must leave it at 0.
    if (first_part) split.total = total;
    else if (split.total != total) split.total = 0;
    first_part = false;
    resume = start + taken;
    return true;
  });
  // Parts collected before the broken one are thrown away too, so the caller sees no ranges at
  // all.
  if (broken) return {};
  return split;
}

std::optional<uint64_t> RangeByteCount(const RangePairs& ranges) {
  uint64_t total = 0;
  for (const auto& [first, last] : ranges) {
    if (first > last) return std::nullopt;
    total += uint64_t{last} - first + 1;
  }
  return total;
}

RangeAnswer DecideRangeAnswer(RangeResponse& response) {
  RangeAnswer answer;
  if (auto it = response.headers.find("status"); it != response.headers.end()) {
    answer.status = ParseUnsignedToken(it->second);
  }
  answer.body_size = response.body.size();
  if (answer.status == 200) {
    answer.kind = RangeAnswer::Kind::kWholeSegment;
    answer.data = std::move(response.body);
    return answer;
  }
  if (answer.status != 206) {
    answer.kind = RangeAnswer::Kind::kFailed;
    return answer;
  }
  ByteRangeSplit split = SplitByteRanges(response.headers, response.body);
  // The early returns from here on leave `kind` at its default, kDropped.
  if (split.ranges.empty() || split.ranges.front() == std::pair<uint32_t, uint32_t>{0, 0}) return answer;
  const auto count = RangeByteCount(split.ranges);
  if (!count || *count != split.data.size()) return answer;
  answer.kind = RangeAnswer::Kind::kRanges;
  answer.data = std::move(split.data);
  answer.ranges = std::move(split.ranges);
  answer.total = split.total;
  return answer;
}

std::string SegmentUrl(std::string_view url) {
  if (url.starts_with("http")) return std::string(url);
  return "https://" + std::string(url);
}

std::string QuoteRangeText(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

bool IsRangeText(std::string_view text) {
  if (text.empty()) return false;
  bool ok = true;
  size_t pairs = 0;
  size_t start = 0;
  // "<=" gives a trailing comma one more round: in "0-9," the last pair is empty, has no dash and
  // fails the text. Only the form is checked, so "9-3" passes.
  while (ok && start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    const size_t dash = pair.find('-');
    ok = dash != std::string_view::npos && dash > 0 && dash + 1 < pair.size() &&
         std::all_of(pair.begin(), pair.begin() + static_cast<std::ptrdiff_t>(dash), IsDigit) &&
         std::all_of(pair.begin() + static_cast<std::ptrdiff_t>(dash + 1), pair.end(), IsDigit);
    ++pairs;
    start = end + 1;
  }
  return ok && pairs > 0;
}

// Pairs (0, 99) and (200, 299) give "0-99,200-299", a form IsRangeText accepts; the empty text for
// no pairs is one it refuses.
std::string RangeText(const RangePairs& ranges) {
  std::string text;
  for (const auto& [first, last] : ranges) {
    if (!text.empty()) text += ',';
    text += std::to_string(first) + '-' + std::to_string(last);
  }
  return text;
}

}  // namespace vesk
