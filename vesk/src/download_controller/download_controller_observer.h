// vesk::DownloadControllerObserver: what the download controller asks of its channel.
#pragma once

#include <cstdint>

#include "msg/message.h"

namespace vesk {

class DownloadControllerObserver {
 public:
  virtual ~DownloadControllerObserver() = default;
  // Just before every origin request for the segment.
  virtual void OnServerDownloadRequested(uint32_t index) = 0;
  // The (first, last) byte ranges the segment still lacks: empty when the generator does
  // not hold it (or holds it complete); a first pair (0, 0xFFFFFFFF) when nothing arrived.
  virtual RangePairs GetIncompleteRange(uint32_t index) = 0;
};

}  // namespace vesk
