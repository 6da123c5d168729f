#include "feed/engine_status.h"

#include <dlfcn.h>

#include <algorithm>

namespace halvane {
namespace {

constexpr size_t kNetworkStatusChars = 10240;
constexpr size_t kChildsStatusBytes = 2048;
constexpr uint32_t kMaxMediaTypes = 16;
constexpr uint64_t kNoId = ~uint64_t{0};

template <typename Function>
void Resolve(Function& function, const char* name) {
  function = reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

EngineStatus::EngineStatus() {
  Resolve(get_channel_info_, "QVL_GetChannelInfo");
  Resolve(get_media_type_, "QVL_GetMediaType");
  Resolve(get_queue_time_gap_, "QVL_GetQueueTimeGap");
  Resolve(get_network_status_, "QVL_GetNetworkStatus");
  Resolve(get_childs_status_, "QVL_GetChildsStatusA");
  Resolve(get_last_error_, "QVL_GetLastError");
  Resolve(get_channel_id_, "QVL_GetChannelId");
  Resolve(get_session_info_, "QVL_GetSessionInfo");
}

const EngineStatus& EngineStatus::Get() {
  static const EngineStatus status;
  return status;
}

bool EngineStatus::ChannelInfo(QVL_CHANNEL_HANDLE handle, QVL_CHANNEL_INFO& out) const {
  return get_channel_info_ != nullptr && get_channel_info_(handle, &out) == 0;
}

std::vector<MediaType> EngineStatus::MediaTypes(QVL_CHANNEL_HANDLE handle) const {
  std::vector<MediaType> types;
  if (get_media_type_ == nullptr) return types;
  uint32_t count = 0;
  QVL_MEDIA_TYPE** list = get_media_type_(handle, &count);
  if (list == nullptr) return types;
  for (uint32_t i = 0; i < std::min(count, kMaxMediaTypes); ++i) {
    const QVL_MEDIA_TYPE* type = list[i];
    if (type == nullptr) continue;
    MediaType copy{type->majorType.data1, type->subType.data1, {}};
    if (type->format != nullptr && type->formatLength <= kMaxCodecPrivateSize + kVideoInfoHeaderSize) {
      copy.format.assign(type->format, type->format + type->formatLength);
    }
    types.push_back(std::move(copy));
  }
  return types;
}

int64_t EngineStatus::QueueTimeGap(QVL_CHANNEL_HANDLE handle, int type) const {
  return get_queue_time_gap_ != nullptr ? get_queue_time_gap_(handle, 0, type) : 0;
}

std::u16string EngineStatus::NetworkStatus(QVL_CHANNEL_HANDLE handle) const {
  if (get_network_status_ == nullptr) return {};
  std::u16string buffer(kNetworkStatusChars, u'\0');
  get_network_status_(handle, buffer.data(), static_cast<uint32_t>(kNetworkStatusChars - 1));
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  return buffer;
}

std::string EngineStatus::ChildsStatus() const {
  if (get_childs_status_ == nullptr) return {};
  std::string buffer(kChildsStatusBytes + 1, '\0');
  get_childs_status_(buffer.data(), static_cast<uint32_t>(kChildsStatusBytes));
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

uint32_t EngineStatus::LastError(QVL_CHANNEL_HANDLE handle) const {
  return get_last_error_ != nullptr ? get_last_error_(handle) : 0;
}

uint64_t EngineStatus::ChannelId(QVL_CHANNEL_HANDLE handle) const {
  return get_channel_id_ != nullptr ? get_channel_id_(handle) : kNoId;
}

uint64_t EngineStatus::SessionInfo(QVL_CHANNEL_HANDLE handle) const {
  uint64_t session = kNoId;
  if (get_session_info_ != nullptr) get_session_info_(handle, 0, &session);
  return session;
}

}  // namespace halvane
