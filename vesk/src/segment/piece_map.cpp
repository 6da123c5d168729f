/*
 * Fills, clears and tests the bit array; the test ignores the spare bits behind the last piece.
 */
#include "segment/piece_map.h"

#include <algorithm>

namespace vesk {

void PieceMap::SetAll() {
  std::fill(bits_.begin(), bits_.end(), 0xFF);
}

void PieceMap::Clear() {
  std::fill(bits_.begin(), bits_.end(), 0);
}

bool PieceMap::Complete() const {
  uint32_t whole = count_ / 8;
  for (uint32_t i = 0; i < whole; ++i) {
    if (bits_[i] != 0xFF) return false;
  }
  uint32_t rest = count_ % 8;
  if (rest == 0) return true;
  // With 11 pieces, rest is 3 and the shifted value truncates to 0xE0, the top three bits.
  uint8_t mask = static_cast<uint8_t>(0xFF00u >> rest);
  return (bits_[whole] & mask) == mask;
}

}  // namespace vesk
