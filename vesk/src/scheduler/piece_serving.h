// Which pieces of a peer's piece request this engine serves. A request names pieces by
// index, and a remote engine chooses the indexes: only pieces the stored segment has are
// served, each once per request, so that one request costs at most one segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk {

// Pieces of a segment of `size` bytes cut at `piece_size` (the last one may be short);
// 0 when either is 0.
uint32_t PieceCount(uint64_t size, uint32_t piece_size);

// The requested indexes below `piece_count`, each at its first place, in request order.
std::vector<uint32_t> ServablePieces(std::span<const uint8_t> requested, uint32_t piece_count);

// The list an MPREQ line shows: each index received, in request order, each followed by
// a space; past kListedPieces of them, how many more came (a request may carry a
// megabyte of indexes).
inline constexpr size_t kListedPieces = 256;
std::string RequestedPieceList(std::span<const uint8_t> requested);

// The requested indexes that the segment does not have (every one when it is not
// stored): the first of them, and how many entries name one.
struct UnservablePieces {
  uint32_t first = 0;
  size_t count = 0;
};
std::optional<UnservablePieces> FindUnservable(std::span<const uint8_t> requested, uint32_t piece_count);

// The request count a multi-piece request shows: only a batch of two or more that starts
// at piece 0 (a whole segment asked at once) tells how many requests the sender keeps in
// flight. Each index counts once, so a repeated index does not raise the claim.
std::optional<uint32_t> BatchRequestCount(std::span<const uint8_t> requested);

}  // namespace vesk
