/*
 * Checks the piece indexes a peer asked for against the pieces a segment has, and derives counts
 * and log text from them.
 */
#include "scheduler/piece_serving.h"

#include <bitset>

namespace vesk {

uint32_t PieceCount(uint64_t size, uint32_t piece_size) {
  if (size == 0 || piece_size == 0) return 0;
  // Rounds up: 1025 bytes cut at 512 make 3 pieces.
  const uint64_t count = (size + piece_size - 1) / piece_size;
  return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

std::vector<uint32_t> ServablePieces(std::span<const uint8_t> requested, uint32_t piece_count) {
  std::vector<uint32_t> pieces;
  // 256 bits cover every value of a one-byte index.
  std::bitset<256> seen;
  for (uint8_t piece : requested) {
    // With 4 pieces, a request for 2, 0, 2, 9 yields 2, 0.
    if (piece >= piece_count || seen.test(piece)) continue;
    seen.set(piece);
    pieces.push_back(piece);
  }
  return pieces;
}

std::string RequestedPieceList(std::span<const uint8_t> requested) {
  std::string list;
  for (size_t i = 0; i < requested.size() && i < kListedPieces; ++i) {
    list += std::to_string(requested[i]);
    list += ' ';
  }
  if (requested.size() > kListedPieces) list += "(+" + std::to_string(requested.size() - kListedPieces) + ")";
  return list;
}

std::optional<UnservablePieces> FindUnservable(std::span<const uint8_t> requested, uint32_t piece_count) {
  std::optional<UnservablePieces> found;
  for (uint8_t piece : requested) {
    if (piece < piece_count) continue;
    if (!found) found = UnservablePieces{piece, 0};
    // Repeats count here, unlike in ServablePieces.
    ++found->count;
  }
  return found;
}

std::optional<uint32_t> BatchRequestCount(std::span<const uint8_t> requested) {
  if (requested.size() < 2 || requested.front() != 0) return std::nullopt;
  // A bound of 256 excludes no index, so only repeats are dropped: 0, 1, 1 gives 2.
  return static_cast<uint32_t>(ServablePieces(requested, 256).size());
}

}  // namespace vesk
