// What a host asks about an open channel: its ids and session, its information record and
// media types, a few per-channel values, and the texts that tell where its data comes
// from and whom it serves. Each runs under the handle guard.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "api/channel_handles.h"
#include "channel/channel.h"
#include "channel/param_channel_info.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/text_codec.h"
#include "tree/overlay_manager.h"
#include "tree/peer_parents.h"
#include "wex/file_log.h"
#include "wire/monitor_messages.h"

namespace {

// All bits set, the same value as kIdNotGiven in the handle table.
constexpr uint64_t kNoId = ~uint64_t{0};
constexpr uint64_t kBroptDummy = 0x80000;  // the channel server's flag of a dummy broadcast

// Result is deduced from `invalid`, not from what the work returns, so callers spell its type out:
// a plain 0 would make Result an int and cut a 64-bit id down to it. The work runs with a
// reference held but without the handle lock, so the channel may be stopped or released by another
// thread meanwhile.
template <typename Result, typename Work>
Result WithChannel(QVL_CHANNEL_HANDLE handle, Result invalid, Work&& work) {
  return qvl::ChannelHandles::GetInstance().Guard(handle, invalid, [&](qvl::HandleTarget& target) -> Result {
    // The table knows its entries only as HandleTarget; one of another kind gets the same answer
    // as an empty cell.
    auto* channel = dynamic_cast<qvl::CQVLChannel*>(&target);
    if (channel == nullptr) return invalid;
    return work(*channel);
  });
}

// At most size - 1 units, then a terminator, so the text never runs past the buffer.
template <typename Char>
void CopyText(Char* buffer, uint32_t size, std::basic_string_view<Char> text) {
  // With a size of 0 the unsigned size - 1 below would wrap to 4294967295 and the copy would no
  // longer be bounded.
  if (buffer == nullptr || size == 0) return;
  // With size 8, a text of 12 units is cut to 7 and the terminator goes to buffer[7]; a text of 3
  // is copied whole and ends at buffer[3].
  const size_t count = std::min<size_t>(text.size(), size - 1);
  std::copy_n(text.data(), count, buffer);
  buffer[count] = Char{};
}

uint32_t ChangeViewerAttr(QVL_CHANNEL_HANDLE handle, uint64_t bits, bool set) {
  const uint32_t result = WithChannel(handle, qvl::kResultAlreadyStopped, [&](qvl::CQVLChannel& channel) -> uint32_t {
    const uint64_t old_value = channel.ViewerAttribute();
    // From an old value of 0x5 and bits 0x3, setting gives 0x7 and resetting gives 0x4; bits not
    // named in `bits` keep their state either way.
    const uint64_t new_value = set ? old_value | bits : old_value & ~bits;
    if (set) {
      WEX_LOG_INFO("0x%016llX | 0x%016llX => 0x%016llX", static_cast<unsigned long long>(old_value),
                   static_cast<unsigned long long>(bits), static_cast<unsigned long long>(new_value));
    } else {
      WEX_LOG_INFO("0x%016llX & ~0x%016llX => 0x%016llX", static_cast<unsigned long long>(old_value),
                   static_cast<unsigned long long>(bits), static_cast<unsigned long long>(new_value));
    }
    channel.SetViewerAttr(new_value);
    return qvl::kResultOk;
  });
  // The work itself returns only kResultOk, so this code can come only from the guard or the
  // failed cast.
  if (result == qvl::kResultAlreadyStopped) WEX_LOG_ERROR("error:no valid channel");
  return result;
}

// One line per listed channel and then per overlay channel: "prgmid=<id>", its children's
// pieces, "\r\n"; a channel whose children list is stopped (or that has none) gives "\r\n"
// alone.
std::string ChildsStatusText() {
  std::string text;
  // The walk holds a reference on each channel but no table lock, so channels can be listed or
  // unlisted while the text is being built.
  qvl::ChannelHandles::GetInstance().ForEachListed([&](qvl::HandleTarget& target) {
    auto* channel = dynamic_cast<qvl::CQVLChannel*>(&target);
    std::vector<qvl::ChildStatusRow> children;
    if (channel != nullptr && channel->Relay().ChildStatusRows(children)) {
      text += qvl::MonitorChildrenText(channel->GetChID(), children);
    }
    // Added outside the condition, so every visited target ends its line even when it contributed
    // no text.
    text += "\r\n";
  });
  if (qvl::CQVLOverlayManager* overlays = qvl::CQVLOverlayManager::ExistingInstance()) {
    text += overlays->GetChildsStatus();
  }
  return text;
}

}  // namespace

QVL_API uint64_t QVL_GetChannelId(QVL_CHANNEL_HANDLE handle) {
  return WithChannel(handle, kNoId, [](qvl::CQVLChannel& channel) { return channel.GetChID(); });
}

QVL_API uint64_t QVL_GetRootChannelId(QVL_CHANNEL_HANDLE handle) {
  return WithChannel(handle, kNoId, [](qvl::CQVLChannel& channel) { return channel.GetRChID(); });
}

// An invalid handle reads 0 here, not the all-ones id that the two getters above give.
QVL_API uint64_t QVL_GetParentChannelID(QVL_CHANNEL_HANDLE handle) {
  return WithChannel(handle, uint64_t{0}, [](qvl::CQVLChannel& channel) { return channel.GetPChID(); });
}

QVL_API uint32_t QVL_GetProfielId(QVL_CHANNEL_HANDLE handle) {
  return WithChannel(handle, uint32_t{0}, [](qvl::CQVLChannel& channel) {
    return channel.Info().WithRecord([](const QVL_CHANNEL_INFO& record) { return record.profileID; });
  });
}

// 0 is also the answer for an invalid handle, so it does not prove that the channel exists.
QVL_API uint32_t QVL_GetLastError(QVL_CHANNEL_HANDLE handle) {
  return WithChannel(handle, uint32_t{0}, [](qvl::CQVLChannel& channel) { return channel.LastError(); });
}

// The unnamed second argument is ignored. A null `session` and an invalid handle give the same
// code, and nothing is written in either case.
QVL_API uint32_t QVL_GetSessionInfo(QVL_CHANNEL_HANDLE handle, uint32_t, uint64_t* session) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [&](qvl::CQVLChannel& channel) -> uint32_t {
    if (session == nullptr) return qvl::kResultInvalidArgument;
    *session = static_cast<uint64_t>(channel.SessionIdValue());
    return qvl::kResultOk;
  });
}

QVL_API bool QVL_IsDummyChannel(QVL_CHANNEL_HANDLE handle) {
  // Tests one bit whatever the others are: 0x80001 gives true, 0x1 gives false.
  return WithChannel(handle, false, [](qvl::CQVLChannel& channel) { return (channel.Bropt() & kBroptDummy) != 0; });
}

QVL_API uint64_t QVL_GetViewerAttr(QVL_CHANNEL_HANDLE handle) {
  // An attribute of 0 is a valid answer too, so the value alone cannot tell a bad handle; the flag
  // is set only when the work ran.
  bool valid = false;
  const uint64_t attribute = WithChannel(handle, uint64_t{0}, [&](qvl::CQVLChannel& channel) {
    valid = true;
    return channel.ViewerAttribute();
  });
  if (!valid) WEX_LOG_ERROR("error:no valid channel");
  return attribute;
}

QVL_API uint32_t QVL_SetViewerAttr(QVL_CHANNEL_HANDLE handle, uint64_t bits) {
  return ChangeViewerAttr(handle, bits, true);
}

QVL_API uint32_t QVL_ResetViewerAttr(QVL_CHANNEL_HANDLE handle, uint64_t bits) {
  return ChangeViewerAttr(handle, bits, false);
}

QVL_API void QVL_SetCBParam(QVL_CHANNEL_HANDLE handle, void* context) {
  // The guard has to return a value, so exports without a result pass and return a 0 that nobody
  // reads.
  WithChannel(handle, 0, [&](qvl::CQVLChannel& channel) {
    // The current callback is handed back unchanged, so only the context is replaced.
    channel.SetHostCallback(channel.HostCallback(), context);
    return 0;
  });
}

QVL_API void QVL_AddBufferingInfo(QVL_CHANNEL_HANDLE handle, int32_t ms) {
  WithChannel(handle, 0, [&](qvl::CQVLChannel& channel) {
    // Negative durations are dropped silently; 0 is still passed on to the statistics.
    if (ms >= 0) channel.Statistics().AddBuffering(ms);
    return 0;
  });
}

QVL_API uint32_t QVL_GetChannelInfo(QVL_CHANNEL_HANDLE handle, QVL_CHANNEL_INFO* out) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [&](qvl::CQVLChannel& channel) -> uint32_t {
    if (out == nullptr) {
      WEX_LOG_ERROR("error:invalid argument(%s)", "info");
      return qvl::kResultInvalidArgument;
    }
    return channel.Info().GetChannelInfo(out);
  });
}

QVL_API uint32_t QVL_SetChannelInfo(QVL_CHANNEL_HANDLE handle, const QVL_CHANNEL_INFO* info) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [&](qvl::CQVLChannel& channel) -> uint32_t {
    return channel.SetChannelInfo(info) ? qvl::kResultOk : qvl::kResultInvalidArgument;
  });
}

QVL_API uint32_t QVL_SetChannelInfoWithParam(QVL_CHANNEL_HANDLE handle, const QVL_CHANNEL_PARAM* param) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [&](qvl::CQVLChannel& channel) -> uint32_t {
    if (param == nullptr) return qvl::kResultInvalidArgument;
    // The record lives on this call's stack, so its address is good only until the lambda returns.
    const QVL_CHANNEL_INFO info = qvl::ChannelInfoFromParam(*param);
    return channel.SetChannelInfo(&info) ? qvl::kResultOk : qvl::kResultInvalidArgument;
  });
}

QVL_API uint32_t QVL_SetMultiChannelInfo(QVL_CHANNEL_HANDLE handle, const QVL_CHANNEL_INFO* info, int32_t index) {
  return WithChannel(handle, qvl::kResultInvalidArgument, [&](qvl::CQVLChannel& channel) -> uint32_t {
    if (info == nullptr) return qvl::kResultInvalidArgument;
    WEX_LOG_INFO("start");
    // Source 0 also describes the channel itself, so its own record is set even when it has no
    // sub-channels.
    if (index == 0) channel.SetChannelInfo(info);
    // Every row's sub-channel of that source.
    if (index >= 0 && index < channel.CastCount() && channel.SubChannelLock() != nullptr) {
      qvl::MutexHold hold(*channel.SubChannelLock());
      // A row count of 0 still visits one row.
      for (int32_t row = 0; row < std::max(1, channel.RowCount()); ++row) {
        // Sub-channels lie row after row, CastCount() to a row: with 3 sources and 2 rows, index 1
        // reaches positions 1 and 4.
        const size_t position = static_cast<size_t>(channel.CastCount()) * static_cast<size_t>(row) +
                                static_cast<size_t>(index);
        if (qvl::CQVLChannel* sub = channel.SubChannelAt(position)) sub->SetChannelInfo(info);
      }
    }
    WEX_LOG_INFO("end");
    return qvl::kResultOk;
  });
}

QVL_API QVL_MEDIA_TYPE** QVL_GetMediaType(QVL_CHANNEL_HANDLE handle, uint32_t* count) {
  return WithChannel(handle, static_cast<QVL_MEDIA_TYPE**>(nullptr), [&](qvl::CQVLChannel& channel) {
    return channel.Info().WithRecord([&](const QVL_CHANNEL_INFO& record) {
      // `count` may be null, and it is left untouched when the handle is invalid.
      if (count != nullptr) *count = record.mediaTypeCount;
      return record.mediaTypes;
    });
  });
}

QVL_API void QVL_GetParentHost(QVL_CHANNEL_HANDLE handle, char16_t* buffer, uint32_t size) {
  WithChannel(handle, 0, [&](qvl::CQVLChannel& channel) {
    qvl::CQVLPeerParents* parents = channel.Parents();
    // Without a parents object the host's buffer stays as it was, not even terminated.
    if (parents == nullptr) return 0;
    // Two ints of at most 11 characters each, the slash and the terminator need 24, so 32 never
    // truncates.
    char text[32];
    std::snprintf(text, sizeof text, "%d/%d", static_cast<int>(parents->GetAttachedStreamCount()),
                  static_cast<int>(channel.SubStreamCount()));
    // The converted string is a temporary that lives until the end of this statement, long enough
    // for the view to be copied from.
    CopyText(buffer, size, std::u16string_view(qvl::UTF8ToWide(text)));
    return 0;
  });
}

QVL_API void QVL_GetHoldingParent(QVL_CHANNEL_HANDLE handle, char16_t* buffer, uint32_t size) {
  WithChannel(handle, 0, [&](qvl::CQVLChannel& channel) {
    CopyText(buffer, size, std::u16string_view(channel.HoldingParent()));
    return 0;
  });
}

QVL_API void QVL_GetNetworkStatus(QVL_CHANNEL_HANDLE handle, char16_t* buffer, uint32_t size) {
  WithChannel(handle, 0, [&](qvl::CQVLChannel& channel) {
    // Stays empty for a channel stopped after opening, and the copy below then clears the buffer
    // to a lone terminator; an invalid handle leaves the buffer untouched.
    std::u16string text;
    // A channel that stopped after it had opened has nothing to tell.
    if (!(channel.stopped() && channel.StartTick() != 0)) {
      text = qvl::UTF8ToWide(qvl::MonitorParentsText(channel.Relay().ServerEntryText(), channel.Relay().ParentStatusRows()));
    }
    CopyText(buffer, size, std::u16string_view(text));
    return 0;
  });
}

// Takes no handle: the text covers the whole process, and a short buffer may cut it in the middle
// of a line.
QVL_API void QVL_GetChildsStatusA(char* buffer, uint32_t size) {
  const std::string text = ChildsStatusText();
  // With nothing listed and no overlay text the buffer is not written at all, so its earlier
  // content remains.
  if (!text.empty()) CopyText(buffer, size, std::string_view(text));
}
