// What reaches the player server and its sessions from outside: request paths, program
// ids, the manager's creation text, a create's Referer, and the feed's init segments and
// fragments. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/request_path.h"
#include "session/fmp4_reader.h"
#include "session/fmp4_tracks.h"
#include "wex/http/loopback_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0:
      if (auto path = halvane::ParseProgramPath(text)) {
        if (path->key_text.empty() || path->name.empty()) __builtin_trap();
      }
      break;
    case 1:
      halvane::ParseCreateText(text, nullptr);
      break;
    case 2:
      halvane::ParseProgramId(text);
      // The page a create without an Origin comes from.
      (void)wex::http::IsFromAllowedPage("", text, {"http://127.0.0.2:8123"});
      break;
    default: {
      // What the session does with each: the time scale or timing, then the split by track.
      halvane::ReadInitTimescale(rest);
      halvane::ReadFragmentTiming(rest);
      const halvane::TrackIds ids = halvane::FindTracks(rest);
      for (uint32_t id : {ids.video.value_or(1), ids.audio.value_or(2)}) {
        if (auto init = halvane::InitSegmentOfTrack(rest, id)) halvane::ReadInitTimescale(*init);
        if (auto fragment = halvane::FragmentOfTrack(rest, id)) halvane::ReadFragmentTiming(*fragment);
      }
      break;
    }
  }
  return 0;
}
