// Origin playlist text as the coordinator receives it: parse twice (a refresh), then
// serialise as a player's requests would, past the end of the stream. The same bytes
// as a segment path give the number a segment outside the playlist is recorded under.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "playlist/hls_playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CHLSPlaylist playlist;
  int hold_back = data[0] % 8;
  playlist.set_hold_back(hold_back);
  playlist.set_window(hold_back + 5);
  (void)playlist.Parse(text);
  (void)playlist.Serialize();
  (void)playlist.Parse(text);
  for (int i = 0; i < 10; ++i) (void)playlist.Serialize();
  (void)hls_numbers::SegmentNumberOfName(text);
  return 0;
}
