// The host's media reads of a viewer channel and its media queue's figures and limits.
// Each runs under the handle guard; the channel's piece mode joins broadcast pieces.
#include <atomic>

#include "api/channel_handles.h"
#include "api/media_read_seam.h"
#include "channel/channel.h"
#include "channel/media_data.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "wex/file_log.h"

namespace {

using qvl::kResultQueueEmpty;

constexpr uint64_t kBroadcastPieceMode = 0x2000;  // bropt bit: video goes in pieces

// Null means no hook is set. The release store in SetMediaReadSeam pairs with the acquire load in
// RunReadSeam, so what was written before installing a hook is visible when it runs.
std::atomic<qvl::MediaReadSeam> g_read_seam{nullptr};

// The pointer is loaded once into a local: a hook removed by another thread between the test and
// the call cannot turn the call into one through null.
void RunReadSeam() {
  if (const qvl::MediaReadSeam seam = g_read_seam.load(std::memory_order_acquire)) seam();
}

// `work(channel)` on the handle's viewer channel; `invalid` for a bad handle or another target.
template <typename Result, typename Work>
Result WithChannel(QVL_CHANNEL_HANDLE handle, Result invalid, Work&& work) {
  // The whole of `work` runs inside Guard's call, so the channel reference it receives must not be
  // kept beyond its return.
  return qvl::ChannelHandles::GetInstance().Guard(handle, invalid, [&](qvl::HandleTarget& target) -> Result {
    auto* channel = dynamic_cast<qvl::CQVLChannel*>(&target);
    if (channel == nullptr) return invalid;
    return work(*channel);
  });
}

// The queue's underscore operations run under its lock.
class QueueHold {
 public:
  explicit QueueHold(qvl::CQVLMediaQueue& queue) : queue_(queue) { queue_.Lock(); }
  ~QueueHold() { queue_.Unlock(); }
  // A copy would unlock the queue a second time for a single Lock.
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;

 private:
  qvl::CQVLMediaQueue& queue_;
};

}  // namespace

// A null seam removes the hook. The function runs while the read holds the queue's lock, and reads
// in piece mode do not call it.
void qvl::SetMediaReadSeam(MediaReadSeam seam) { g_read_seam.store(seam, std::memory_order_release); }

// Takes the next unit of the given type by one of two paths, chosen by the channel's piece mode. A
// suspended channel answers kResultQueueEmpty on both, so during a switch the host sees an empty
// queue rather than an error.
QVL_API uint32_t QVL_GetMediaDataEx(QVL_CHANNEL_HANDLE handle, uint32_t type, QVL_MEDIA_DATA_EX* out) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [&](qvl::CQVLChannel& channel) -> uint32_t {
    // A bropt of 0x2001, for example, leaves 0x2000 after the mask and selects the piece path;
    // 0x0001 leaves 0 and does not.
    const bool piece_mode = (channel.Bropt() & kBroadcastPieceMode) != 0;
    if (piece_mode) {
      if (channel.suspended()) return kResultQueueEmpty;
      // ReadMediaData receives the queue without a QueueHold around it, unlike the underscore read
      // further down.
      return qvl::ReadMediaData(channel.MediaQueue(), type, piece_mode, out);
    }
    // A switch suspends the old channel and then reads, under the queue's lock, where the
    // host stands: tested under the same lock, a read either ends before that or sees the
    // suspension, so the new channel's queue never hands the host a unit again.
    QueueHold hold(channel.MediaQueue());
    if (channel.suspended()) return kResultQueueEmpty;
    // The hook sits between the suspension test and the read, the point at which a switch on
    // another thread has to wait for the lock.
    RunReadSeam();
    return channel.MediaQueue()._GetData(type, out);
  });
}

// Goes through the extended read, so the piece mode and suspension rules hold here as well. A null
// out is refused before reading, so no unit is taken from the queue and then lost. On failure *out
// keeps its old contents.
QVL_API uint32_t QVL_GetMediaData(QVL_CHANNEL_HANDLE handle, uint32_t type, QVL_MEDIA_DATA* out) {
  if (out == nullptr) return qvl::kResultInvalidArgument;
  QVL_MEDIA_DATA_EX unit{};
  const uint32_t result = QVL_GetMediaDataEx(handle, type, &unit);
  if (result == qvl::kResultOk) *out = qvl::NarrowMediaData(unit);
  return result;
}

// A suspended channel shows an empty queue to a peek just as it does to a read.
QVL_API uint32_t QVL_PeekMediaDataEx(QVL_CHANNEL_HANDLE handle, uint32_t type, QVL_MEDIA_DATA_EX* out) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [&](qvl::CQVLChannel& channel) -> uint32_t {
    if (channel.suspended()) return kResultQueueEmpty;
    return qvl::PeekMediaData(channel.MediaQueue(), type, out);
  });
}

// A bad handle gives 0, which cannot be told from attributes with no bit set.
QVL_API uint32_t QVL_PeekMediaDataAttr(QVL_CHANNEL_HANDLE handle) {
  return WithChannel(handle, 0u, [](qvl::CQVLChannel& channel) { return qvl::PeekVideoAttributes(channel.MediaQueue()); });
}

// The unnamed second argument is ignored. The signed type is reinterpreted for the queue: -1
// becomes 0xFFFFFFFF.
QVL_API uint32_t QVL_GetQueueCount(QVL_CHANNEL_HANDLE handle, uint32_t, int32_t type) {
  return WithChannel(handle, 0u, [&](qvl::CQVLChannel& channel) {
    return channel.MediaQueue().GetValidCount(static_cast<uint32_t>(type));
  });
}

// The result 0 covers a bad handle, a stopped channel and a real gap of zero alike.
QVL_API int64_t QVL_GetQueueTimeGap(QVL_CHANNEL_HANDLE handle, uint32_t, int32_t type) {
  return WithChannel(handle, int64_t{0}, [&](qvl::CQVLChannel& channel) -> int64_t {
    if (qvl::CQVLChannel::IsAlreadyStopped(&channel)) return 0;
    return channel.MediaQueue().GetQueueTimeGap(static_cast<uint32_t>(type));
  });
}

// The three times are read in one hold of the queue's lock, so they describe the same moment.
QVL_API uint32_t QVL_GetTimeInfo(QVL_CHANNEL_HANDLE handle, int32_t type, int64_t* first, int64_t* current,
                                 int64_t* final) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [&](qvl::CQVLChannel& channel) {
    QueueHold hold(channel.MediaQueue());
    return channel.MediaQueue()._GetTimeInfo(static_cast<uint32_t>(type), first, current, final);
  });
}

// Differs from QVL_GetTimeInfo in how it enters the guard: timeout_ms goes to TryGuard. The
// queue's lock inside is taken with the ordinary Lock and is not covered by that limit.
QVL_API uint32_t QVL_TryGetTimeInfo(QVL_CHANNEL_HANDLE handle, int32_t type, int64_t* first, int64_t* current,
                                    int64_t* final, uint32_t timeout_ms) {
  return qvl::ChannelHandles::GetInstance().TryGuard(
      handle, std::chrono::milliseconds(timeout_ms), qvl::kResultInvalidArgument,
      [&](qvl::HandleTarget& target) -> uint32_t {
        auto* channel = dynamic_cast<qvl::CQVLChannel*>(&target);
        if (channel == nullptr) return qvl::kResultInvalidArgument;
        QueueHold hold(channel->MediaQueue());
        return channel->MediaQueue()._GetTimeInfo(static_cast<uint32_t>(type), first, current, final);
      });
}

QVL_API uint32_t QVL_SetTimeBase(QVL_CHANNEL_HANDLE handle, int32_t ms) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [&](qvl::CQVLChannel& channel) {
    QueueHold hold(channel.MediaQueue());
    return channel.MediaQueue()._SetTimeBase(ms);
  });
}

// A frame rate of 0 is also the answer for a bad handle.
QVL_API int32_t QVL_GetAveFPS(QVL_CHANNEL_HANDLE handle) {
  return WithChannel(handle, int32_t{0}, [](qvl::CQVLChannel& channel) { return channel.MediaQueue().frame_rate(); });
}

// The seconds go to the queue without a range check here, and a good handle gives kResultOk
// whatever the value.
QVL_API uint32_t QVL_SetQueueTimeLimit(QVL_CHANNEL_HANDLE handle, uint32_t, int32_t seconds) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [&](qvl::CQVLChannel& channel) {
    channel.MediaQueue().SetTimeLimit(seconds);
    return qvl::kResultOk;
  });
}

QVL_API uint32_t QVL_SetQueueDataLimit(QVL_CHANNEL_HANDLE handle, uint64_t bytes) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [&](qvl::CQVLChannel& channel) {
    qvl::SetQueueDataLimit(channel.MediaQueue(), bytes);
    return qvl::kResultOk;
  });
}

// As 0 also stands for a bad handle, the host cannot tell that case from a limit of 0.
QVL_API uint64_t QVL_GetQueueDataLimit(QVL_CHANNEL_HANDLE handle) {
  return WithChannel(handle, uint64_t{0},
                     [](qvl::CQVLChannel& channel) { return static_cast<uint64_t>(channel.MediaQueue().byte_limit()); });
}

QVL_API uint32_t QVL_ClearPastQueue(QVL_CHANNEL_HANDLE handle) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [](qvl::CQVLChannel& channel) {
    channel.MediaQueue().ClearPast();
    return qvl::kResultOk;
  });
}

// Kept for hosts that still call them: they do nothing.
QVL_API int32_t QVL_GetQueueSize(...) { return 0; }
QVL_API int32_t QVL_SetQueueSize(...) { return 0; }
QVL_API int32_t QVL_GetQueueTimeLimit(...) { return 0; }
