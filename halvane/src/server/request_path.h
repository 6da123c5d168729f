// What the player server reads from a request: the program a path names and its file,
// fragment numbers, program ids and the creation text. Pure functions; what they
// refuse, the server answers with 400.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "session/fmp4_tracks.h"

namespace halvane {

// A program id: 1 to 20 decimal digits that fit 64 bits, nothing else.
std::optional<uint64_t> ParseProgramId(std::string_view text);

enum class FileKind { kPlaylist, kManifest, kInit, kFragment };

// "/" + program id + "/" + file name.
struct ProgramPath {
  uint64_t key = 0;
  std::string key_text;
  std::string name;
  FileKind kind = FileKind::kPlaylist;
  Track track = Track::kMuxed;  // for an init segment or a fragment
  uint32_t number = 0;          // the init segment's number or the fragment's sequence
};

// Names: "index.m3u8" and "master.m3u8"; "index.mpd"; "init_" + n + ".mp4"; n + ".m4s";
// the last two also behind a track's prefix ("video_init_0.mp4", "audio_7.m4s"), where n
// is 1 to 10 digits that fit 32 bits.
std::optional<ProgramPath> ParseProgramPath(std::string_view path);

// The creation keys, from a query or from the manager's "k=v&k=v" text.
struct CreateQuery {
  std::string protocol;
  std::string ip;
  std::string deploy;
  std::string pprgmid_text;
  uint64_t prgmid = 0;
  uint64_t pprgmid = 0;
  uint64_t rprgmid = 0;
};

// The manager's text (values as they stand, no URL decoding). Each id must be present
// and well formed; at most 4096 bytes are read.
std::optional<CreateQuery> ParseCreateText(std::string_view text, std::string* error);

// The same keys after the HTTP library decoded the query.
std::optional<CreateQuery> ReadCreateQuery(const std::multimap<std::string, std::string>& params, std::string* error);

}  // namespace halvane
