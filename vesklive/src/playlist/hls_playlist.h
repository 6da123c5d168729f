// CHLSPlaylist: the agent's model of one live HLS media playlist. Each coordinator owns
// one; every origin playlist text it obtains is parsed in, which slides a window of
// segment entries across refreshes, and the model is then serialised into the playlist
// the local player gets: the newest `hold_back` entries are withheld so the engine has
// time to fetch them from peers, and after the origin's "#EXT-X-ENDLIST" they are
// released one per serialisation. Pure: no I/O, no clock, no lock (the owner locks).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

class CHLSPlaylist {
 public:
  struct Entry {
    std::string uri;      // the line after "#EXTINF", as written (without a line end)
    double duration = 0;  // seconds
    int64_t sequence = 0; // media sequence number
  };

  enum LineKind : int {
    kExtInf = 0,
    kTargetDuration = 1,
    kVersion = 2,
    kMediaSequence = 3,
    kAllowCache = 4,
    kDiscontinuitySequence = 5,
    kEndList = 6,
    kOther = 7,
  };

  // Adds the text's segments to the model. On a number that does not parse, the parse
  // stops there and the error's text comes back ("invalid stoi argument", "stod argument
  // out of range", ...); entries added before the faulty line stay.
  std::optional<std::string> Parse(std::string_view text);
  // The player's playlist; empty when the model holds no entry. Once the stream has
  // ended, every call releases one more held-back entry.
  std::string Serialize();
  void AddEntry(std::string uri, int64_t sequence, double duration);
  static LineKind GetLineKind(std::string_view tag);

  // The owner sets both after construction (window = hold_back + 5).
  void set_hold_back(int32_t hold_back) { hold_back_ = hold_back < 0 ? 0 : hold_back; }
  void set_window(int32_t window) { window_ = window < 1 ? 1 : window; }

  int32_t version() const { return version_; }
  int32_t target_duration() const { return target_duration_; }
  int32_t window() const { return window_; }
  int32_t media_sequence() const { return media_sequence_; }
  // Whether any parse met "#EXT-X-MEDIA-SEQUENCE" (the engine's start index comes from it).
  bool media_sequence_seen() const { return media_sequence_seen_; }
  int32_t discontinuity_sequence() const { return discontinuity_sequence_; }
  int32_t hold_back() const { return hold_back_; }
  bool ended() const { return ended_; }
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  int32_t version_ = 7;
  int32_t target_duration_ = 1;
  int32_t window_ = 5;
  int32_t media_sequence_ = 0;
  int32_t discontinuity_sequence_ = 0;
  int32_t hold_back_ = 0;
  bool ended_ = false;
  bool media_sequence_seen_ = false;
  std::deque<Entry> entries_;
};

namespace hls_numbers {
// Like a standard string-to-int conversion: optional blanks and sign, then digits,
// stopping at the first other character. Errors: "invalid stoi argument", "stoi argument
// out of range".
bool ParseInt(std::string_view text, int32_t& out, std::string& error);
// The leading decimal number of the text (a title after a comma is ignored). Only finite
// values from 0 below 2^31 seconds are durations; errors "invalid stod argument",
// "stod argument out of range".
bool ParseDuration(std::string_view text, double& out, std::string& error);
// The number a segment path carries: the digits that start the span after its last "_"
// (the whole text without one) and before its last "."; 0 when there are none or they
// do not fit 32 bits. Names a segment only where no playlist entry does.
uint32_t SegmentNumberOfName(std::string_view path);
}  // namespace hls_numbers
