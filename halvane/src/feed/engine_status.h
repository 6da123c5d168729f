// The engine's channel status exports that the feed reads besides the viewer calls: ids,
// the information record, the media types, the queue's time span and the status texts,
// each in the form the feed keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mux/media_type.h"
#include "qvl/peloqvl.h"

namespace halvane {

class EngineStatus {
 public:
  static const EngineStatus& Get();

  // False when the handle is not valid.
  bool ChannelInfo(QVL_CHANNEL_HANDLE handle, QVL_CHANNEL_INFO& out) const;
  // Copies of the channel's media types (empty when none are known).
  std::vector<MediaType> MediaTypes(QVL_CHANNEL_HANDLE handle) const;
  // 100-ns units between the read cursor and the newest unit of `type`.
  int64_t QueueTimeGap(QVL_CHANNEL_HANDLE handle, int type) const;
  std::u16string NetworkStatus(QVL_CHANNEL_HANDLE handle) const;
  std::string ChildsStatus() const;
  uint32_t LastError(QVL_CHANNEL_HANDLE handle) const;
  uint64_t ChannelId(QVL_CHANNEL_HANDLE handle) const;
  uint64_t SessionInfo(QVL_CHANNEL_HANDLE handle) const;
};

}  // namespace halvane
