// vesk::PieceMap: which pieces of a segment are written, one bit per piece, most
// significant bit first. The array has piece count / 8 + 1 bytes. Owned by a builder.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk {

class PieceMap {
 public:
  explicit PieceMap(uint32_t piece_count) : count_(piece_count), bits_(piece_count / 8 + 1, 0) {}

  uint32_t count() const { return count_; }
  bool Has(uint32_t piece) const { return piece < count_ && (bits_[piece / 8] & Bit(piece)) != 0; }
  void Set(uint32_t piece) {
    if (piece < count_) bits_[piece / 8] |= Bit(piece);
  }
  void SetAll();
  void Clear();
  bool Complete() const;

 private:
  static uint8_t Bit(uint32_t piece) { return static_cast<uint8_t>(0x80u >> (piece % 8)); }

  uint32_t count_;
  std::vector<uint8_t> bits_;
};

}  // namespace vesk
