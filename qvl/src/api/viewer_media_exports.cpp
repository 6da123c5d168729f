// The host's media read of a viewer channel: the next unit of its media queue.
#include "api/channel_handles.h"
#include "channel/channel.h"
#include "channel/media_data.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"

namespace {

constexpr uint32_t kResultQueueEmpty = 0xE0000304;

}  // namespace

QVL_API uint32_t QVL_GetMediaDataEx(QVL_CHANNEL_HANDLE handle, uint32_t type, QVL_MEDIA_DATA_EX* out) {
  return qvl::ChannelHandles::GetInstance().Guard(handle, qvl::kResultInvalidArgument,
                                                   [&](qvl::HandleTarget& target) -> uint32_t {
                                                     auto* channel = dynamic_cast<qvl::CQVLChannel*>(&target);
                                                     if (channel == nullptr) return qvl::kResultInvalidArgument;
                                                     if (target.suspended()) return kResultQueueEmpty;
                                                     // Piece mode (joined broadcast pieces) comes with broadcast viewing.
                                                     return qvl::ReadMediaData(channel->MediaQueue(), type, false, out);
                                                   });
}
