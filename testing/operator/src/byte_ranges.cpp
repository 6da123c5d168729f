/*
 * Turns an HTTP Range header and a piece of content into the answer a web server would give. The
 * header is parsed into specs that know nothing of the content, the specs are resolved against its
 * size into inclusive first-last pairs, and the answer is then the whole content, a 416, a single
 * part or a multipart body. No state is kept between calls.
 */
#include "testing/operator/byte_ranges.h"

#include <charconv>

namespace testsupport::imitation {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The whole text must be decimal digits: a sign, an inner blank, trailing characters or a value
// beyond 64 bits gives nothing.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string ContentRange(uint64_t first, uint64_t last, uint64_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

}  // namespace

// Nothing means the header is to be disregarded as a whole: one bad item, as in "bytes=0-9,5-2",
// discards the good ones too. "bytes=0-99, -50" gives {first 0, last 99} and {no first, last 50}.
std::optional<std::vector<RangeSpec>> ParseRangeHeader(std::string_view value) {
  value = Trim(value);
  constexpr std::string_view kUnit = "bytes=";
  if (value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  value.remove_prefix(kUnit.size());
  std::vector<RangeSpec> specs;
  while (true) {
    auto comma = value.find(',');
    auto item = Trim(value.substr(0, comma));
    if (!item.empty()) {  // empty list elements are allowed and skipped
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      auto first_text = Trim(item.substr(0, dash));
      auto last_text = Trim(item.substr(dash + 1));
      RangeSpec spec;
      if (first_text.empty()) {
        // Without a first position the number is a suffix length, which ResolveRanges tells by the
        // missing first.
        spec.last = ParseNumber(last_text);
        if (!spec.last) return std::nullopt;
      } else {
        spec.first = ParseNumber(first_text);
        if (!spec.first) return std::nullopt;
        if (!last_text.empty()) {
          spec.last = ParseNumber(last_text);
          if (!spec.last || *spec.last < *spec.first) return std::nullopt;
        }
      }
      specs.push_back(spec);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (specs.empty()) return std::nullopt;
  return specs;
}

// Keeps the order of the request and neither sorts nor merges overlaps. With size 100, "90-200"
// becomes 90-99, "-30" becomes 70-99, "-500" becomes 0-99, and "100-" is dropped.
std::vector<ResolvedRange> ResolveRanges(const std::vector<RangeSpec>& specs, uint64_t size) {
  std::vector<ResolvedRange> ranges;
  for (const auto& spec : specs) {
    if (!spec.first) {  // suffix: the last n bytes
      uint64_t count = spec.last.value_or(0);
      if (count == 0 || size == 0) continue;
      ranges.push_back({count >= size ? 0 : size - count, size - 1});
      continue;
    }
    // Also drops everything for empty content, so size - 1 below cannot wrap around.
    if (*spec.first >= size) continue;
    uint64_t last = spec.last ? *spec.last : size - 1;
    if (last >= size) last = size - 1;
    ranges.push_back({*spec.first, last});
  }
  return ranges;
}

RangeAnswer BuildRangeAnswer(std::string_view content, std::string_view content_type,
                             const std::optional<std::string>& range_header, const RangeAnswerOptions& options) {
  RangeAnswer answer;
  answer.content_type = std::string(content_type);
  const std::string range_name = options.lowercase_content_range ? "content-range" : "Content-Range";
  std::optional<std::vector<RangeSpec>> specs;
  if (range_header && !options.ignore_ranges) specs = ParseRangeHeader(*range_header);
  // No header, ranges switched off and an unusable header all end here, with the status left at
  // its default.
  if (!specs) {
    answer.body = std::string(content);
    return answer;
  }
  auto ranges = ResolveRanges(*specs, content.size());
  // The header was well formed but no range touches the content; this differs from a malformed
  // header, which gets the whole content.
  if (ranges.empty()) {
    answer.status = 416;
    answer.headers.emplace_back(range_name, "bytes */" + std::to_string(content.size()));
    return answer;
  }
  answer.status = 206;
  // Counts the ranges left after resolving, so a request for two ranges of which one lies past the
  // end gets a plain single part.
  if (ranges.size() == 1) {
    const auto& r = ranges.front();
    answer.headers.emplace_back(range_name, ContentRange(r.first, r.last, content.size()));
    answer.body = std::string(content.substr(r.first, r.last - r.first + 1));
    return answer;
  }
  // Each part's Content-Range is its last header: readers that look for the part bytes
  // right after that line depend on it.
  answer.content_type = "multipart/byteranges; boundary=" + options.boundary;
  for (const auto& r : ranges) {
    answer.body += "--" + options.boundary + "\r\n";
    if (!content_type.empty()) answer.body += "Content-Type: " + std::string(content_type) + "\r\n";
    answer.body += range_name + ": " + ContentRange(r.first, r.last, content.size()) + "\r\n\r\n";
    answer.body.append(content.substr(r.first, r.last - r.first + 1));
    answer.body += "\r\n";
  }
  answer.body += "--" + options.boundary + "--\r\n";
  return answer;
}

}  // namespace testsupport::imitation
