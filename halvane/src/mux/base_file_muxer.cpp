#include "mux/base_file_muxer.h"

#include <climits>

namespace halvane {

void CQVLBaseFileMuxer::SetMediaInfo(std::span<const MediaType> types, uint32_t a, uint32_t b, uint32_t c,
                                     uint32_t time_base_num, uint32_t time_base_den) {
  media_ = ReadMediaTypes(types);
  info_a_ = a;
  info_b_ = b;
  info_c_ = c;
  // A time base FFmpeg cannot use keeps the previous one.
  if (time_base_num > 0 && time_base_num <= INT_MAX && time_base_den > 0 && time_base_den <= INT_MAX) {
    time_base_num_ = static_cast<int>(time_base_num);
    time_base_den_ = static_cast<int>(time_base_den);
  }
}

}  // namespace halvane
