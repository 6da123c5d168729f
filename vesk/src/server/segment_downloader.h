// vesk::DownloaderBase: how a channel's download controller asks a source service for a
// segment when peers cannot deliver it in time. A downloader turns the call into one
// router message whose sender is the channel, and returns; the answer arrives later as a
// message to the channel. The controller owns one downloader of each kind.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

class DownloaderBase {
 public:
  virtual ~DownloaderBase() = default;
  // The whole segment `index` (of `size` bytes) at `origin`. `controller_text` is passed
  // along by the controller; only the Yarro downloader sends it.
  virtual void Download(std::string_view origin, std::string_view controller_text, std::string_view channel,
                        uint32_t index, uint32_t size) = 0;
  // The byte ranges (first, last; inclusive) of segment `index` that are still missing.
  virtual void DownloadRanges(std::string_view origin, std::string_view channel, uint32_t index,
                              std::vector<std::pair<uint32_t, uint32_t>> ranges) = 0;
};

}  // namespace vesk
