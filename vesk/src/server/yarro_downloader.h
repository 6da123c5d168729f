// vesk::YarroDownloader: asks "Yarro Server" for the byte span of segment `index` of a
// file cut into segments of the channel's `segment_default_size` (read at each call).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "server/live_setting.h"
#include "server/segment_downloader.h"

namespace vesk {

inline constexpr std::string_view kYarroServerName = "Yarro Server";

// (first, last) byte of segment `index` of `size` bytes in segments of `segment_size`
// bytes, worked out in 64 bits; nothing when `size` is 0 or the span reaches past the
// 4 GiB that the request's 32-bit fields can name.
std::optional<std::pair<uint32_t, uint32_t>> YarroByteSpan(uint32_t segment_size, uint32_t index, uint32_t size);

class YarroDownloader : public DownloaderBase {
 public:
  // Both settings belong to the caller and outlive the downloader; null reads as 0 / "".
  YarroDownloader(const LiveU32* segment_default_size, const LiveText* library_version);
  void Download(std::string_view origin, std::string_view controller_text, std::string_view channel, uint32_t index,
                uint32_t size) override;
  void DownloadRanges(std::string_view, std::string_view, uint32_t, std::vector<std::pair<uint32_t, uint32_t>>) override {}

 private:
  const LiveU32* segment_default_size_;
  const LiveText* library_version_;
};

}  // namespace vesk
