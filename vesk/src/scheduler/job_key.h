// vesk::JobKey: the order in which jobs leave the store. Jobs sort by kind (the peer
// message type, so handshakes go before announcements, announcements before piece
// responses, piece requests last), then by segment (or announced index), then by piece,
// then by a per-kind sequence number taken at construction. Every field has its full
// width, so two live jobs never share a key and a large segment index never spills into
// another kind's range.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vesk {

struct JobKey {
  uint16_t kind = 0;
  uint32_t segment = 0;  // segment or announced index; 0 for kinds without one
  uint32_t piece = 0;    // 0 for kinds without one
  uint64_t sequence = 0;  // per-kind construction order; 0 for piece and segment requests

  friend constexpr auto operator<=>(const JobKey&, const JobKey&) = default;
};

// The next construction number of a kind (process-wide, atomic, starting at 0).
uint64_t NextJobSequence(uint16_t kind);

// The identity of a piece request: one per segment and piece.
constexpr JobKey PieceRequestKey(uint32_t segment, uint32_t piece) { return JobKey{7, segment, piece, 0}; }

struct JobKeyHash {
  std::size_t operator()(const JobKey& key) const noexcept {
    uint64_t h = (uint64_t{key.kind} << 48) ^ (uint64_t{key.segment} << 16) ^ key.piece;
    h ^= key.sequence + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return std::hash<uint64_t>{}(h);
  }
};

}  // namespace vesk
