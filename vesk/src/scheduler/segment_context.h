// vesk::SegmentContext: the descriptor of one segment as the channel's segment manager
// keeps it, shared by pointer. The scheduler keeps the completed ones and announces
// them to peers with these fields.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

struct SegmentContext {
  uint32_t index = 0;
  std::string name;
  std::string checksum;  // MD5 hex
  std::string origin_url;
  uint32_t size = 0;  // bytes
  uint32_t duration = 0;
  bool server_download_only = false;
};

}  // namespace vesk
