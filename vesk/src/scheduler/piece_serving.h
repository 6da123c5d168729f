// Which pieces of a peer's piece request this engine serves. A request names pieces by
// index, and a remote engine chooses the indexes: only pieces the stored segment has are
// served, each once per request, so that one request costs at most one segment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesk {

// Pieces of a segment of `size` bytes cut at `piece_size` (the last one may be short);
// 0 when either is 0.
uint32_t PieceCount(uint64_t size, uint32_t piece_size);

// The requested indexes below `piece_count`, each at its first place, in request order.
std::vector<uint32_t> ServablePieces(std::span<const uint8_t> requested, uint32_t piece_count);

// The request count a multi-piece request shows: only a batch of two or more that starts
// at piece 0 (a whole segment asked at once) tells how many requests the sender keeps in
// flight. Each index counts once, so a repeated index does not raise the claim.
std::optional<uint32_t> BatchRequestCount(std::span<const uint8_t> requested);

}  // namespace vesk
