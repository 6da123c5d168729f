/*
 * Download loads the current segment size, has YarroByteSpan turn index and size into an inclusive
 * byte range, and posts that range with origin, controller text and library version to the router.
 * Without a range it logs an error and posts nothing.
 */
#include "server/yarro_downloader.h"

#include <limits>
#include <string>

#include "core/logger.h"
#include "core/message_router.h"

namespace vesk {

std::optional<std::pair<uint32_t, uint32_t>> YarroByteSpan(uint32_t segment_size, uint32_t index, uint32_t size) {
  if (size == 0) return std::nullopt;
  // Widened before multiplying, so the product cannot wrap: segments of 1048576 bytes, index 3 and
  // size 1000 give bytes 3145728 to 3146727.
  const uint64_t first = uint64_t{segment_size} * index;
  const uint64_t last = first + size - 1;
  // As size is at least 1, first is not above last, so this one test covers both casts.
  if (last > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(first), static_cast<uint32_t>(last)};
}

YarroDownloader::YarroDownloader(const LiveU32* segment_default_size, const LiveText* library_version)
    : segment_default_size_(segment_default_size), library_version_(library_version) {}

void YarroDownloader::Download(std::string_view origin, std::string_view controller_text, std::string_view channel,
                               uint32_t index, uint32_t size) {
  // Loaded once, so the span and the error line use the same value even if the setting changes
  // meanwhile.
  const uint32_t segment_size = segment_default_size_ ? segment_default_size_->load() : 0;
  const auto span = YarroByteSpan(segment_size, index, size);
  if (!span) {
    // 32-bit offsets cannot name it; a wrapped span would ask for other bytes.
    VLOG_ERROR_C("yarro_server", channel) << "[" << channel << "][" << index << "] no byte span for a segment of "
                                          << size << " bytes in segments of " << segment_size << " bytes";
    return;
  }
  Message message(1001);
  message.from = std::string(channel);
  message.to = std::string(kYarroServerName);
  message.Append<std::string>(origin);
  message.Append<uint32_t>(index);
  message.Append<std::string>(controller_text);
  message.Append<std::string>(library_version_ ? library_version_->Get() : std::string());
  message.Append<uint32_t>(span->first);
  message.Append<uint32_t>(span->second);
  MessageRouter::GetInstance()->Post(std::move(message));
}

}  // namespace vesk
