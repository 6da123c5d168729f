// The engine's channel status exports that the feed reads besides the viewer calls it
// links against: ids, the information record, the media types, the queue's time span and
// the status texts. They are looked up in the loaded engine library once; one that the
// library does not offer answers as for a channel that tells nothing.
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

  // False when the library has no such export or the handle is not valid.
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
  bool has_media_types() const { return get_media_type_ != nullptr; }

 private:
  EngineStatus();

  uint32_t (*get_channel_info_)(QVL_CHANNEL_HANDLE, QVL_CHANNEL_INFO*) = nullptr;
  QVL_MEDIA_TYPE** (*get_media_type_)(QVL_CHANNEL_HANDLE, uint32_t*) = nullptr;
  int64_t (*get_queue_time_gap_)(QVL_CHANNEL_HANDLE, uint32_t, int) = nullptr;
  void (*get_network_status_)(QVL_CHANNEL_HANDLE, char16_t*, uint32_t) = nullptr;
  void (*get_childs_status_)(char*, uint32_t) = nullptr;
  uint32_t (*get_last_error_)(QVL_CHANNEL_HANDLE) = nullptr;
  uint64_t (*get_channel_id_)(QVL_CHANNEL_HANDLE) = nullptr;
  uint32_t (*get_session_info_)(QVL_CHANNEL_HANDLE, uint32_t, uint64_t*) = nullptr;
};

}  // namespace halvane
