// vesk::VaspDownloader: asks the storage service ("Vasp") for a segment under the
// deployment's storage path "/yarro/sandbox/202010270/<access id>/segment/".
#pragma once

#include <string>

#include "server/segment_downloader.h"

namespace vesk {

inline constexpr std::string_view kVaspName = "Vasp";

// Whether `access_id` is 40 lowercase hexadecimal characters.
bool IsVaspAccessId(std::string_view access_id);
// The storage path for an access id (74 characters for a valid one).
std::string VaspStoragePath(std::string_view access_id);

class VaspDownloader : public DownloaderBase {
 public:
  // `access_id`: the deployment's storage area; a downloader without a valid one asks
  // for nothing.
  explicit VaspDownloader(std::string access_id);
  void Download(std::string_view origin, std::string_view controller_text, std::string_view channel, uint32_t index,
                uint32_t size) override;
  void DownloadRanges(std::string_view, std::string_view, uint32_t, std::vector<std::pair<uint32_t, uint32_t>>) override {}

 private:
  std::string access_id_;
};

}  // namespace vesk
