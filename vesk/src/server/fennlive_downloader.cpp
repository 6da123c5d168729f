/*
 * Turns segment download calls into router messages for the media-origin client. Nothing is
 * returned here: the channel is set as the sender, and the answer is posted back to that name as a
 * message of its own.
 */
#include "server/fennlive_downloader.h"

#include <string>

#include "core/logger.h"
#include "core/message_router.h"
#include "server/fennlive_server.h"
#include "server/segment_request.h"

namespace vesk {
namespace {

Message RequestFrom(std::string_view channel, uint16_t id) {
  Message message(id);
  message.from = std::string(channel);
  message.to = std::string(kFennLiveServerName);
  return message;
}

}  // namespace

void FennLiveDownloader::Download(std::string_view origin, std::string_view /*controller_text*/,
                                  std::string_view channel, uint32_t index, uint32_t /*size*/) {
  Message message = RequestFrom(channel, kSegmentRequest);
  // Origin first, index last: the receiver takes its arguments from the back, index before origin.
  message.Append<std::string>(origin);
  message.Append<uint32_t>(index);
  MessageRouter::GetInstance()->Post(std::move(message));
}

void FennLiveDownloader::DownloadRanges(std::string_view origin, std::string_view channel, uint32_t index,
                                        std::vector<std::pair<uint32_t, uint32_t>> ranges) {
  if (ranges.empty()) {
    VLOG_WARN_C("fennlive_server", channel) << "[" << channel << "][" << index << "] no byte ranges to download";
    return;
  }
  Message message = RequestFrom(channel, kPartialSegmentRequest);
  message.Append<std::string>(origin);
  message.Append<uint32_t>(index);
  // The ranges travel as text because the receiver checks that text and passes it to the range GET
  // as it is.
  message.Append<std::string>(RangeText(ranges));
  MessageRouter::GetInstance()->Post(std::move(message));
}

}  // namespace vesk
