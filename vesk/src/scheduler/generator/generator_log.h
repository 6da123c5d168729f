// The INFO lines the generators write, one per message, as pure functions so that their
// exact text can be checked. `channel` is the full channel id; lines show its first four
// characters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk::generator_log {

std::string HsreqLine(std::string_view channel, uint32_t start_index, std::string_view peer);
std::string HsresLine(std::string_view channel, std::string_view peer, uint32_t start_index);
std::string HsrefLine(std::string_view channel, std::string_view peer, uint32_t code);
std::string PhaveLine(std::string_view channel, uint32_t segment, std::string_view peer, int64_t created,
                      uint32_t lifetime);
std::string HaveLine(std::string_view channel, uint32_t segment, std::string_view peer);
std::string PresLine(std::string_view channel, uint32_t segment, uint32_t piece, std::string_view peer);
std::string MpreqLine(std::string_view channel, uint32_t segment, std::string_view peer,
                      std::span<const uint32_t> pieces);

}  // namespace vesk::generator_log
