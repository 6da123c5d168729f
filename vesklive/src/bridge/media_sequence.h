// The first media sequence number of an origin playlist: where the engine starts the
// channel. A pure reader of outside text.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk {

// The value of the first line whose tag (the text before the line's last ":") is exactly
// "#EXT-X-MEDIA-SEQUENCE", read as base-10 digits (what follows the digits, such as a
// "\r", is ignored). -1 when there is no such line or its value starts with no digit or
// does not fit 32 bits unsigned.
int64_t MediaSequence(std::string_view playlist);

}  // namespace vesk
