/*
 * Turns the headers and body of a byte-range answer into the joined payload and the list of ranges
 * it covers. HeaderMap prepares the headers, SplitByteRanges picks the single-range or multipart
 * way, and both ways read their range text through ParseContentRange. Input that can't be read
 * gives zeros or an empty result instead of an error.
 */
#include "range_reader.h"

#include <cctype>

namespace imitation_tests {

namespace {

// Runs of delimiters, and those at either end, yield no empty pieces, so callers can count pieces
// from the back.
std::vector<std::string> SplitByAny(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (delimiters.find(c) != std::string::npos) {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

uint32_t LeadingNumber(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value can't overflow; a number beyond 32 bits reads
    // as 0.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::pair<uint32_t, uint32_t> ParseContentRange(const std::string& text) {
  auto pieces = SplitByAny(text, "/ ");
  bool has_unit = false;
  for (const auto& piece : pieces) has_unit = has_unit || piece == "bytes";
  if (!has_unit || pieces.size() < 2) return {0, 0};
  // Counted from the end so that a leading "Content-Range:" does no harm: "bytes 100-199/1000"
  // splits into "bytes", "100-199" and "1000", and the span is the last but one.
  const std::string& span = pieces[pieces.size() - 2];
  auto dash = span.find('-');
  if (dash == std::string::npos) return {0, 0};
  return {LeadingNumber(span.substr(0, dash)), LeadingNumber(span.substr(dash + 1))};
}

SplitRanges SplitByteRanges(const std::map<std::string, std::string>& headers, const std::string& body) {
  SplitRanges result;
  if (auto it = headers.find("Content-Range"); it != headers.end()) {
    result.data = body;
    result.ranges.push_back(ParseContentRange(it->second));
    return result;
  }
  if (auto it = headers.find("Content-Type"); it != headers.end()) {
    auto pieces = SplitByAny(it->second, "; ");
    // Another content type leaves the result empty; a missing Content-Type still lets the body be
    // scanned.
    if (pieces.empty() || pieces[0] != "multipart/byteranges") return result;
  }
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find_first_of("\r\n", at);
    if (end == std::string::npos) end = body.size();
    if (end > at && body.compare(at, 13, "Content-Range") == 0) {
      auto range = ParseContentRange(body.substr(at, end - at));
      // `end` is at the CR of the header line, so 4 more bytes skip CR LF CR LF to the payload.
      size_t start = end + 4;
      // Both ends are inclusive: 100-199 is 100 bytes. substr cuts the length down when the body
      // ends early.
      size_t length = static_cast<size_t>(range.second) - range.first + 1;
      if (start < body.size()) result.data += body.substr(start, length);
      result.ranges.push_back(range);
    }
    at = end + 1;
  }
  return result;
}

std::map<std::string, std::string> HeaderMap(const std::string& header_text) {
  std::map<std::string, std::string> headers;
  size_t at = 0;
  bool first = true;
  while (at < header_text.size()) {
    size_t end = header_text.find("\r\n", at);
    if (end == std::string::npos) end = header_text.size();
    std::string line = header_text.substr(at, end - at);
    at = end + 2;
    // The first line is the status line, not a header.
    if (first) {
      first = false;
      continue;
    }
    auto colon = line.find(": ");
    if (colon != std::string::npos) headers.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  return headers;
}

}  // namespace imitation_tests
