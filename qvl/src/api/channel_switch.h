// Moving a host's handle to another viewer channel: the new channel is opened with the
// old one's callback, context, viewer attribute and entry password, continues from the
// old queue as the flags ask, and takes the old one's place in the same cell; the old
// channel is then released. The switching exports, the migration and restore jobs and
// the quality switching all come through here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

class CQVLChannel;
class CQVLChannelJobs;

// The one acquire path of every acquire export and of the switch: `switched` is the
// handle being switched (null for a plain acquire) and `flags` its switch flags. The
// password is already narrow.
QVL_CHANNEL_HANDLE _AcquireChannel(const char16_t* server, const char16_t* server_ipv6, uint16_t port,
                                   uint64_t channel_id, const std::string& password, uint64_t attribute, void* context,
                                   QVL_CHANNEL_CALLBACK callback, uint32_t* error,
                                   QVL_CHANNEL_HANDLE switched = nullptr, uint32_t flags = 0);

// The switch's part of the acquire, before the new channel opens: its start position and
// chain from the old channel and, when the flags ask, the old queue's units carried
// over. The open mode for the new channel; `carried` tells whether units came over.
int PrepareSwitchedChannel(QVL_CHANNEL_HANDLE switched, CQVLChannel& fresh, uint32_t flags, bool& carried);
// After the new channel opened: its readers continue where the old channel's left off,
// then it takes the old one's place in the cell (the caller releases the old one).
void CompleteSwitch(QVL_CHANNEL_HANDLE switched, std::unique_ptr<CQVLChannel> fresh, uint32_t flags, bool carried);

// The process's migration and restore jobs, on the process's handle table.
CQVLChannelJobs& EngineChannelJobs();

}  // namespace qvl
