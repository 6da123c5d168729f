// Whole units from the engine through the muxer: each record is a flag byte (bit 0 video,
// bit 1 key frame, bit 2 reorder), a 16-bit length and the payload; times step by 40 ms.
#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {
#include <libavutil/log.h>
}

#include "mux/ffmpeg_muxer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  av_log_set_level(AV_LOG_QUIET);
  halvane::CFFmpegMuxer muxer;
  halvane::MediaType video{halvane::kMajorTypeVideo, 0, std::vector<uint8_t>(halvane::kVideoInfoHeaderSize, 0)};
  video.format[52] = 64;
  video.format[56] = 48;
  halvane::MediaType audio{halvane::kMajorTypeAudio, 0, std::vector<uint8_t>(halvane::kWaveFormatSize, 0)};
  audio.format[2] = 2;
  audio.format[4] = 0x80;  // 48000
  audio.format[5] = 0xBB;
  std::vector<halvane::MediaType> types{video, audio};
  muxer.SetMediaInfo(types, 0, 0, 0, 25, 1);
  uint64_t time = 10000000;
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t flags = data[at];
    size_t length = (size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    std::span<const uint8_t> payload(data + at, length);
    at += length;
    time += (flags & 0x08) != 0 ? 0 : 400000;  // some units share a time
    if ((flags & 1) != 0) {
      muxer.WriteVideo({time, time + 800000, payload, (flags & 2) != 0, (flags & 4) != 0});
    } else {
      muxer.WriteAudio({time, payload});
    }
    (void)muxer.TakeOutput();
  }
  muxer.Finish();
  (void)muxer.TakeOutput();
  return 0;
}
