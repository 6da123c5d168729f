// The live DASH manifest of a session: a Period per init segment whose fragments are
// stored (a new picture size starts a new one), each with an adaptation set per track,
// the video and (when the program has one) the audio, each with one representation
// whose segment template names that track's init segment and fragments by number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvane {

struct DashPeriod {
  // A track's time line in its segment template: its time scale, and the media time at
  // the period's start (its presentation time offset), in that scale.
  struct Timeline {
    uint32_t timescale = 1000000;
    uint64_t presentation_time_offset = 0;
  };
  struct Video {
    std::string codecs;  // "avc1.64001f"
    uint64_t bandwidth_bps = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    Timeline timeline;
  };
  struct Audio {
    std::string codecs;  // "mp4a.40.2"
    uint64_t bandwidth_bps = 0;
    Timeline timeline;
  };
  uint32_t init_number = 0;   // the init segment its tracks start from
  uint32_t start_number = 1;  // the number of its first fragment
  // From the availability start time, in whole fragments of 2 s.
  int64_t start_seconds = 0;
  Video video;
  std::optional<Audio> audio;
};

struct DashManifestFields {
  std::string availability_start_time;  // "%Y-%m-%dT%H:%M:%SZ"
  std::string publish_time;
  int64_t time_shift_buffer_seconds = 10;
  std::vector<DashPeriod> periods;  // in time order
};

std::string RenderDashManifest(const DashManifestFields& fields);

// A muxed codec string ("avc1.64001f,mp4a.40.2") by track: the "mp4a" parts are the
// audio's, the others the video's.
struct DashCodecs {
  std::string video;
  std::string audio;
};
DashCodecs SplitDashCodecs(const std::string& codecs);

// UTC time in the manifest's form.
std::string FormatUtcTime(int64_t unix_seconds);

}  // namespace halvane
