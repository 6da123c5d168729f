// Media for the muxer's tests and benchmark, made with ffmpeg at run time and read back
// unit by unit the way the engine hands units to the feed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mux/media_type.h"

namespace halvane::fixture {

struct FixtureRecipe {
  int width = 320;
  int height = 180;
  int seconds = 6;
  bool audio = true;
  bool bframes = false;
  int time_offset_seconds = 0;  // the time line starts this much later
  std::string preset = "veryfast";
};

// One access unit or AAC frame with its times in 100-ns units.
struct Unit {
  bool video = false;
  bool key = false;
  uint64_t time1 = 0;  // decode time
  uint64_t time2 = 0;  // presentation time
  std::vector<uint8_t> data;
};

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;

// An MPEG-TS of a test picture (and a tone): H.264 High@3.1 in Annex-B form at 25 fps
// with a key frame and its parameter sets every 2 s, AAC-LC as ADTS at 48 kHz stereo.
std::optional<std::filesystem::path> Encode(const std::filesystem::path& dir, const std::string& name,
                                            const FixtureRecipe& recipe);

// The file's units in the order they are stored.
std::optional<std::vector<Unit>> ReadUnits(const std::filesystem::path& file);

// Media types as the engine lists them for such a program (no codec private data, so
// ADTS headers come with the audio).
std::vector<MediaType> MediaTypes(int width, int height, bool audio);

// Runs a program to its end and answers its standard output, or nothing when it failed.
std::optional<std::string> RunTool(const std::vector<std::string>& argv, const std::filesystem::path& dir);

}  // namespace halvane::fixture
