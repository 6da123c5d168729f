// The live DASH manifest of a session: one muxed representation whose segment template
// names the session's fragments by number.
#pragma once

#include <cstdint>
#include <string>

namespace halvane {

struct DashManifestFields {
  std::string availability_start_time;  // "%Y-%m-%dT%H:%M:%SZ"
  std::string publish_time;
  std::string codecs;
  uint64_t bandwidth_bps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t start_number = 1;  // the number of the first fragment at the start time
  int64_t time_shift_buffer_seconds = 10;
};

std::string RenderDashManifest(const DashManifestFields& fields);

// UTC time in the manifest's form.
std::string FormatUtcTime(int64_t unix_seconds);

}  // namespace halvane
