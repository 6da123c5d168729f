// The channel description a broadcasting host gives as a parameter record (the parsed
// key=value text) turned into the channel information record the caster sends.
#pragma once

#include <cstdint>

#include "qvl/peloqvl.h"

namespace qvl {

// Broadcast option bits the parameter record's switches give.
inline constexpr uint64_t kBroptHidden = 0x1;
inline constexpr uint64_t kBroptSpecial = 0x4;
inline constexpr uint64_t kBroptPermitRelay = 0x8;
inline constexpr uint64_t kBroptLogin = 0x10;
inline constexpr uint64_t kBroptNoChat = 0x20;
inline constexpr uint64_t kBroptNoSave = 0x100;
inline constexpr uint64_t kBroptGeoBlock = 0x400;
inline constexpr uint64_t kBroptSourceHidden = 0x800;
inline constexpr uint64_t kBroptMobile = 0x1000;
inline constexpr uint64_t kBroptMultiBps = 0x4000;

// A zeroed record with the parameter record's video and audio settings, category, viewer
// limit, warning count, title, description, entry password (never more than its field
// holds) and the option bits of every switch that is non-zero. The head and the media
// types stay zero: the caller sets them.
QVL_CHANNEL_INFO ChannelInfoFromParam(const QVL_CHANNEL_PARAM& param);

}  // namespace qvl
