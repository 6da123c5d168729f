/*
 * Turns request paths and creation parameters into checked values, giving nullopt for input it
 * refuses. Every number goes through one bounded decimal parser, so signs, spaces and overflow are
 * refused alike for program ids and fragment numbers. Creation text and decoded HTTP parameters
 * are first brought into the same key-to-value map, then share one validation step.
 */
#include "server/request_path.h"

#include <map>

namespace halvane {

namespace {

// The limit is tested before multiplying, so value never wraps. With max_value 4294967295 and
// value 429496729, digit 5 passes because (max - 5) / 10 is 429496729, while digit 6 gives
// 429496728 and is refused.
std::optional<uint64_t> ParseDecimal(std::string_view text, size_t max_digits, uint64_t max_value) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max_value - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

constexpr size_t kMaxCreateText = 4096;
constexpr size_t kMaxText = 256;  // ip, protocol, deploy

}  // namespace

std::optional<uint64_t> ParseProgramId(std::string_view text) { return ParseDecimal(text, 20, UINT64_MAX); }

std::optional<ProgramPath> ParseProgramPath(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ProgramPath parsed;
  parsed.key_text = std::string(path.substr(0, slash));
  auto key = ParseProgramId(parsed.key_text);
  if (!key) return std::nullopt;
  parsed.key = *key;
  // A further slash stays in the name and makes it fail the matches or the digit check below.
  std::string_view name = path.substr(slash + 1);
  parsed.name = std::string(name);
  if (name == "index.m3u8" || name == "master.m3u8") {
    parsed.kind = FileKind::kPlaylist;
    return parsed;
  }
  if (name == "index.mpd") {
    parsed.kind = FileKind::kManifest;
    return parsed;
  }
  // Without a prefix the track stays kMuxed. Playlists and manifests have returned by now, so a
  // prefixed "video_index.mpd" is refused.
  for (Track track : {Track::kVideo, Track::kAudio}) {
    if (name.substr(0, TrackFilePrefix(track).size()) == TrackFilePrefix(track)) {
      parsed.track = track;
      name.remove_prefix(TrackFilePrefix(track).size());
      break;
    }
  }
  std::string_view digits;
  if (name.substr(0, 5) == "init_" && EndsWith(name, ".mp4")) {
    parsed.kind = FileKind::kInit;
    // 9 is the length of "init_" plus ".mp4": "init_12.mp4" has 11 characters and leaves "12".
    // "init_.mp4" leaves nothing, which ParseDecimal refuses.
    digits = name.substr(5, name.size() - 9);
  } else if (EndsWith(name, ".m4s")) {
    parsed.kind = FileKind::kFragment;
    digits = name.substr(0, name.size() - 4);
  } else {
    return std::nullopt;
  }
  auto number = ParseDecimal(digits, 10, UINT32_MAX);
  if (!number) return std::nullopt;
  parsed.number = static_cast<uint32_t>(*number);
  return parsed;
}

namespace {

std::optional<CreateQuery> Build(const std::map<std::string, std::string, std::less<>>& values, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<CreateQuery> {
    if (error) *error = why;
    return std::nullopt;
  };
  CreateQuery query;
  for (const char* key : {"prgmid", "pprgmid", "rprgmid"}) {
    auto found = values.find(key);
    if (found == values.end()) return fail(std::string("no ") + key);
    auto id = ParseProgramId(found->second);
    if (!id) return fail(std::string("malformed ") + key);
    if (std::string_view(key) == "prgmid") query.prgmid = *id;
    if (std::string_view(key) == "rprgmid") query.rprgmid = *id;
    if (std::string_view(key) == "pprgmid") {
      query.pprgmid = *id;
      // Kept as sent: "007" gives key 7 but text "007".
      query.pprgmid_text = found->second;
    }
  }
  // These three are optional; an absent one stays an empty string.
  for (auto [key, field] : {std::pair{"protocol", &query.protocol}, {"ip", &query.ip}, {"deploy", &query.deploy}}) {
    auto found = values.find(key);
    if (found == values.end()) continue;
    if (found->second.size() > kMaxText) return fail(std::string("overlong ") + key);
    *field = found->second;
  }
  return query;
}

}  // namespace

std::optional<CreateQuery> ParseCreateText(std::string_view text, std::string* error) {
  // The length is checked before the cut at the NUL, so bytes behind the NUL count too.
  if (text.size() > kMaxCreateText) {
    if (error) *error = "overlong creation text";
    return std::nullopt;
  }
  // A trailing NUL from the sender's copy ends the text.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    size_t eq = pair.find('=');
    // Splits at the first '=', so a value may contain more of them. A pair without '=' is skipped,
    // and emplace keeps the first of repeated keys.
    if (eq != std::string_view::npos) values.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    // The last pair must end the loop here: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never finish.
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return Build(values, error);
}

std::optional<CreateQuery> ReadCreateQuery(const std::multimap<std::string, std::string>& params, std::string* error) {
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& [key, value] : params) values.emplace(key, value);  // the first of repeated keys
  return Build(values, error);
}

}  // namespace halvane
