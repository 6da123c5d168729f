// A bounds-checked cursor over received bytes. Every read either takes bytes that lie
// inside the input or fails and leaves the cursor where it was; nothing reads past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> input) : input_(input) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return input_.size() - position_; }
  bool at_end() const { return position_ == input_.size(); }

  bool ReadU8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = input_[position_++];
    return true;
  }

  // An unsigned big-endian number of `width` bytes (1..8).
  bool ReadBigEndian(std::size_t width, uint64_t& out) {
    if (width == 0 || width > 8 || remaining() < width) return false;
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | input_[position_ + i];
    position_ += width;
    out = value;
    return true;
  }

  // A view of the next `count` bytes, which the cursor then moves past.
  bool ReadSpan(uint64_t count, std::span<const uint8_t>& out) {
    if (count > remaining()) return false;
    out = input_.subspan(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return true;
  }

 private:
  std::span<const uint8_t> input_;
  std::size_t position_ = 0;
};

}  // namespace vesk
