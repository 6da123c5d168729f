// vesk::FennLiveDownloader: asks the media-origin client ("FennLive Server") for a whole
// segment (message 1001) or for its missing byte ranges (message 1002).
#pragma once

#include "server/segment_downloader.h"

namespace vesk {

class FennLiveDownloader : public DownloaderBase {
 public:
  void Download(std::string_view origin, std::string_view controller_text, std::string_view channel, uint32_t index,
                uint32_t size) override;
  // An empty list asks for nothing: no request is built.
  void DownloadRanges(std::string_view origin, std::string_view channel, uint32_t index,
                      std::vector<std::pair<uint32_t, uint32_t>> ranges) override;
};

}  // namespace vesk
