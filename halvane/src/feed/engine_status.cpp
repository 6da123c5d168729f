/*
 * Wraps the engine's C status calls and gives their answers back as values the caller owns: media
 * types are copied out of the engine's list, and texts are read into a fixed buffer and cut at
 * their terminator. The object holds no state, so one shared instance is enough.
 */
#include "feed/engine_status.h"

#include <algorithm>

namespace halvane {
namespace {

constexpr size_t kNetworkStatusChars = 10240;
constexpr size_t kChildsStatusBytes = 2048;
constexpr uint32_t kMaxMediaTypes = 16;
constexpr uint64_t kNoId = ~uint64_t{0};

}  // namespace

const EngineStatus& EngineStatus::Get() {
  static const EngineStatus status;
  return status;
}

bool EngineStatus::ChannelInfo(QVL_CHANNEL_HANDLE handle, QVL_CHANNEL_INFO& out) const {
  return QVL_GetChannelInfo(handle, &out) == 0;
}

std::vector<MediaType> EngineStatus::MediaTypes(QVL_CHANNEL_HANDLE handle) const {
  std::vector<MediaType> types;
  uint32_t count = 0;
  QVL_MEDIA_TYPE** list = QVL_GetMediaType(handle, &count);
  if (list == nullptr) return types;
  // At most 16 entries are read and null ones are passed over. A type whose format block exceeds
  // the size limit is still listed, but with an empty format.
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
  return QVL_GetQueueTimeGap(handle, 0, type);
}

std::u16string EngineStatus::NetworkStatus(QVL_CHANNEL_HANDLE handle) const {
  std::u16string buffer(kNetworkStatusChars, u'\0');
  // The size passed leaves out the last character, which stays zero, so the length search below
  // ends inside the buffer even when the text fills it.
  QVL_GetNetworkStatus(handle, buffer.data(), static_cast<uint32_t>(kNetworkStatusChars - 1));
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  return buffer;
}

std::string EngineStatus::ChildsStatus() const {
  std::string buffer(kChildsStatusBytes + 1, '\0');
  QVL_GetChildsStatusA(buffer.data(), static_cast<uint32_t>(kChildsStatusBytes));
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

uint32_t EngineStatus::LastError(QVL_CHANNEL_HANDLE handle) const {
  return QVL_GetLastError(handle);
}

uint64_t EngineStatus::ChannelId(QVL_CHANNEL_HANDLE handle) const {
  return QVL_GetChannelId(handle);
}

uint64_t EngineStatus::SessionInfo(QVL_CHANNEL_HANDLE handle) const {
  // Stays all ones when the engine writes no id, since the call's own result is not looked at.
  uint64_t session = kNoId;
  QVL_GetSessionInfo(handle, 0, &session);
  return session;
}

}  // namespace halvane
