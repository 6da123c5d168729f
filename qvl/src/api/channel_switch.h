// Moving a host's handle to another viewer channel: the new channel is opened with the
// old one's callback, context, viewer attribute and entry password, continues from the
// old queue as the flags ask, and takes the old one's place in the same cell; the old
// channel is then released. The switching exports, the migration and restore jobs and
// the quality switching all come through here.
#pragma once

#include <cstdint>

#include "qvl/peloqvl.h"

namespace qvl {

// Switch flags: the first bit found, in this order, decides where the new channel starts.
inline constexpr uint32_t kSwitchFromFinalSequence = 2;  // after the old queue's newest unit, carrying it over
inline constexpr uint32_t kSwitchFromTime = 1;           // at a media time of the old queue
inline constexpr uint32_t kSwitchFromSequence = 4;       // at a sequence of the old queue
inline constexpr uint32_t kSwitchAfresh = 8;             // at the live edge, nothing carried over

// Migration and restore switch with these modes (no host events).
inline constexpr uint32_t kSwitchMigrate = kSwitchFromFinalSequence;
inline constexpr uint32_t kSwitchRestore = kSwitchFromSequence;

// 0 on success (the cell now holds the new channel), 0xE0000001 for a null or released
// handle, else the failed open's code with the handle still on the old channel. With
// `notify` the host is told through its callback: 275 before, then 272 (data: the
// handle) or 276.
uint32_t SwitchChannel(QVL_CHANNEL_HANDLE handle, const char16_t* server, const char16_t* server_ipv6,
                       uint16_t port, uint64_t channel_id, bool notify, uint32_t flags);

}  // namespace qvl
