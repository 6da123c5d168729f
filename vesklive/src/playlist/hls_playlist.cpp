/*
 * Keeps a sliding window of origin segments and writes the player's playlist from it. Parse reads
 * the text line by line, converts numbers with the hls_numbers helpers and hands segments to
 * AddEntry, which skips known ones, bounds the window and refreshes the target duration. Serialize
 * also changes the model: it writes media_sequence_ back and, once ended_ is set, shrinks the
 * hold-back and the window, so an extra call then alters the next answer.
 */
#include "playlist/hls_playlist.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace hls_numbers {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view SkipBlanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  return text.substr(i);
}

}  // namespace

bool ParseInt(std::string_view text, int32_t& out, std::string& error) {
  text = SkipBlanks(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    error = "invalid stoi argument";
    return false;
  }
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // The bound is one above the 32-bit maximum because the sign is applied later: the digits of
    // -2147483648 must pass here, while a positive 2147483648 is refused below. Stopping early
    // also keeps a long digit run from overflowing the 64-bit value.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
      error = "stoi argument out of range";
      return false;
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    error = "stoi argument out of range";
    return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}

bool ParseDuration(std::string_view text, double& out, std::string& error) {
  text = SkipBlanks(text);
  // std::from_chars takes neither leading blanks nor a plus sign, so both are removed first. It
  // stops at the first character outside the number, so "9.96,title" gives 9.96, but it accepts
  // "inf" and "nan", hence the finiteness test.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::invalid_argument) {
    error = "invalid stod argument";
    return false;
  }
  // Durations become microsecond counts and rounded target durations downstream.
  if (ec == std::errc::result_out_of_range || !std::isfinite(value) || value < 0 || value >= 2147483647.0) {
    error = "stod argument out of range";
    return false;
  }
  (void)end;
  out = value;
  return true;
}

// "/u1/seg_00042.ts" gives 42. When the last dot comes before the last underscore the span is
// empty and the result is 0, which can therefore mean no number as well as number zero.
uint32_t SegmentNumberOfName(std::string_view path) {
  size_t underscore = path.rfind('_');
  size_t begin = underscore == std::string_view::npos ? 0 : underscore + 1;
  size_t dot = path.rfind('.');
  size_t end = dot == std::string_view::npos ? path.size() : dot;
  uint64_t value = 0;
  size_t digits = 0;
  for (size_t i = begin; i < end && path[i] >= '0' && path[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<uint64_t>(path[i] - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return digits == 0 ? 0 : static_cast<uint32_t>(value);
}

}  // namespace hls_numbers

namespace {

// One line without its line end; a CRLF playlist is as valid as an LF one.
std::string_view TrimLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool Next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = TrimLineEnd(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

CHLSPlaylist::LineKind CHLSPlaylist::GetLineKind(std::string_view tag) {
  if (tag == "#EXTINF") return kExtInf;
  if (tag == "#EXT-X-TARGETDURATION") return kTargetDuration;
  if (tag == "#EXT-X-VERSION") return kVersion;
  if (tag == "#EXT-X-MEDIA-SEQUENCE") return kMediaSequence;
  if (tag == "#EXT-X-ALLOW-CACHE") return kAllowCache;
  if (tag == "#EXT-X-DISCONTINUITY-SEQUENCE") return kDiscontinuitySequence;
  if (tag == "#EXT-X-ENDLIST") return kEndList;
  return kOther;
}

std::optional<std::string> CHLSPlaylist::Parse(std::string_view text) {
  LineReader reader(text);
  std::string_view line;
  int64_t extinf_count = 0;
  std::string error;
  while (reader.Next(line)) {
    // Tags end at their first ":"; a segment title may hold more of them.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // The end tag carries no colon, so it is recognised here and not in the switch; a later
      // parse does not clear ended_.
      if (line == "#EXT-X-ENDLIST") ended_ = true;
      continue;
    }
    std::string_view tag = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    switch (GetLineKind(tag)) {
      case kExtInf: {
        std::string_view uri;
        if (!reader.Next(uri)) return std::nullopt;
        // Numbers count up from the media sequence, so its tag has to come before the segments:
        // with 100, three segments get 100, 101 and 102. A text without the tag counts from the
        // value already held.
        int64_t sequence = int64_t{media_sequence_} + extinf_count;
        ++extinf_count;
        double duration = 0;
        if (!hls_numbers::ParseDuration(value, duration, error)) return error;
        AddEntry(std::string(uri), sequence, duration);
        break;
      }
      case kTargetDuration:
        if (!hls_numbers::ParseInt(value, target_duration_, error)) return error;
        break;
      case kVersion:
        if (!hls_numbers::ParseInt(value, version_, error)) return error;
        break;
      case kMediaSequence:
        if (!hls_numbers::ParseInt(value, media_sequence_, error)) return error;
        media_sequence_seen_ = true;
        break;
      case kDiscontinuitySequence:
        if (!hls_numbers::ParseInt(value, discontinuity_sequence_, error)) return error;
        break;
      case kAllowCache:
      case kEndList:
      case kOther:
        break;
    }
  }
  return std::nullopt;
}

void CHLSPlaylist::AddEntry(std::string uri, int64_t sequence, double duration) {
  for (const Entry& entry : entries_) {
    // Refreshes overlap, so the URI decides what is new: after 100 to 102, a text listing 101 to
    // 103 adds just 103.
    if (entry.uri == uri) return;
  }
  // After 102, number 103 is appended, while 105 means segments were missed and the window starts
  // over. Serialize writes only the first number and the player counts on from it, so a hole would
  // misnumber what follows.
  if (!entries_.empty() && entries_.back().sequence < sequence - 1) entries_.clear();
  entries_.push_back(Entry{std::move(uri), duration, sequence});
  if (entries_.size() > static_cast<size_t>(window_)) entries_.pop_front();

  double longest = 0;
  for (const Entry& entry : entries_) longest = std::max(longest, entry.duration);
  // Halves round away from zero: a longest entry of 9.5 s gives 10, and one below 1.5 s gives 1.
  long rounded = std::lround(longest);
  target_duration_ = rounded < 2 ? 1 : static_cast<int32_t>(rounded);
}

std::string CHLSPlaylist::Serialize() {
  if (entries_.empty()) return {};
  // Sequences beyond 32 bits cannot come from a parse; the clamp keeps the field honest.
  int64_t first = entries_.front().sequence;
  media_sequence_ = static_cast<int32_t>(
      std::clamp<int64_t>(first, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));

  std::string out;
  out.reserve(160 + entries_.size() * 64);
  out += "#EXTM3U\n";
  out += "#EXT-X-VERSION:" + std::to_string(version_) + "\n";
  out += "#EXT-X-TARGETDURATION:" + std::to_string(target_duration_) + "\n";
  out += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  out += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuity_sequence_) + "\n";

  // Seven entries with a hold-back of 2 list five; two entries list none, leaving just the header
  // lines.
  size_t shown = entries_.size() > static_cast<size_t>(hold_back_) ? entries_.size() - hold_back_ : 0;
  char duration[64];
  for (size_t i = 0; i < shown; ++i) {
    std::snprintf(duration, sizeof duration, "%.6f", entries_[i].duration);
    // The comma is required before the (empty) title; strict players refuse a line without it.
    out += "#EXTINF:";
    out += duration;
    out += ",\n";
    out += entries_[i].uri;
    out += '\n';
  }

  if (ended_) {
    // A release shows in the following call. With entries 1 to 7, a window of 7 and a hold-back of
    // 2, the first call lists 1 to 5, the second 2 to 6 and the third 3 to 7 with the end tag. The
    // tag waits for a hold-back of 0 because a player stops reloading once it sees it.
    if (hold_back_ > 0) {
      --hold_back_;
      window_ = hold_back_ + 5;
      if (entries_.size() > static_cast<size_t>(window_)) entries_.pop_front();
    } else {
      out += "#EXT-X-ENDLIST\n";
    }
  }
  return out;
}
