// The provider names the channel server may answer instead of an index, and the index
// peers exchange for each. The names are matched as peers and servers spell them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qvl {

inline constexpr std::array<std::string_view, 10> kISPNames = {
    "",        "SK-TELECOM-NET", "KTFWING",        "KORNET", "broadNnet",
    "Xpeed",   "BORANET",        "CJ-HELLOVISION", "CNM",    "INTRANET",
};

// The position of the first table entry equal to `name`, ignoring ASCII letter case;
// 0 when no entry is equal (the empty name is entry 0 too).
uint32_t LookupISPIndex(std::string_view name);

// The index to keep from a server's answer: its own index, or, when that is 0, the
// index the table gives the name.
uint32_t ResolveISPIndex(uint32_t server_index, std::string_view name);

}  // namespace qvl
