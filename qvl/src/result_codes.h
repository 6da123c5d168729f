// The engine's result codes: one u32 per outcome, shared by every layer and returned
// through the exports unchanged. 0 is success.
#pragma once

#include <cstdint>

namespace qvl {

inline constexpr uint32_t kResultOk = 0;
// A utility export or parser failed, or a buffer could not be allocated (-1).
inline constexpr uint32_t kResultFailed = 0xFFFFFFFF;
// The parameter file was not parsed or has no root.
inline constexpr uint32_t kResultGeneralFailure = 0xE0000000;
// A missing argument.
inline constexpr uint32_t kResultInvalidArgument = 0xE0000001;
inline constexpr uint32_t kResultNoMemory = 0xE0000002;
// The login information is incomplete after a cookie was parsed.
inline constexpr uint32_t kResultLoginIncomplete = 0xE0000003;
// A message header's version byte is not the expected one.
inline constexpr uint32_t kResultWrongVersion = 0xE0000004;
// A message code the receiver or builder has no entry for.
inline constexpr uint32_t kResultUnexpectedMessage = 0xE0000005;
// A body shorter than its fixed part, or a count or length inside it out of range.
inline constexpr uint32_t kResultInvalidLength = 0xE0000007;
inline constexpr uint32_t kResultAlreadyStopped = 0xE0000101;
// A header with its code out of range or another channel's id, or a body longer than the
// payload limit.
inline constexpr uint32_t kResultInvalidHeader = 0xE0000202;
// The media queue: no video key frame at the asked time, nothing queued, a unit the
// queue cannot read, no unit for the reader (also: a corrupted unit).
inline constexpr uint32_t kResultTimeBaseNotFound = 0xE0000204;
// A self notice while the network mode says disconnected stops the channel with this.
inline constexpr uint32_t kResultDisconnected = 0xE0000210;
inline constexpr uint32_t kResultQueueEmpty = 0xE0000304;
inline constexpr uint32_t kResultBrokenNode = 0xE0000306;
inline constexpr uint32_t kResultNoData = 0xE0000309;

}  // namespace qvl
