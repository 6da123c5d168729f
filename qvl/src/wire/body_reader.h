// Bounds-checked reading and writing of message bodies. Every read either takes bytes
// that lie inside the body or fails and leaves the cursor where it was; lengths from the
// wire are compared in 64 bits, so no count can wrap past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvl {

// Fixed-width fields several bodies carry: the address texts, and the password field, of
// which at most 11 bytes are sent.
inline constexpr size_t kIpv4TextField = 16;
inline constexpr size_t kIpv6TextField = 64;
inline constexpr size_t kPasswordField = 12;
inline constexpr size_t kPasswordBytes = 11;

class BodyReader {
 public:
  explicit BodyReader(std::span<const uint8_t> body) : body_(body) {}

  uint64_t position() const { return position_; }
  uint64_t remaining() const { return body_.size() - position_; }
  bool Has(uint64_t count) const { return count <= remaining(); }

  bool U8(uint8_t& out) { return Number(1, out); }
  bool U16(uint16_t& out) { return Number(2, out); }
  bool U32(uint32_t& out) { return Number(4, out); }
  bool U64(uint64_t& out) { return Number(8, out); }

  // A view of the next `count` bytes.
  bool Bytes(uint64_t count, std::span<const uint8_t>& out) {
    if (!Has(count)) return false;
    out = body_.subspan(static_cast<size_t>(position_), static_cast<size_t>(count));
    position_ += count;
    return true;
  }
  bool Bytes(uint64_t count, std::string& out) {
    std::span<const uint8_t> view;
    if (!Bytes(count, view)) return false;
    out.assign(reinterpret_cast<const char*>(view.data()), view.size());
    return true;
  }
  // A zero-padded text field of `width` bytes: the text up to its first zero byte, or all
  // `width` bytes when the field holds no zero.
  bool Text(uint64_t width, std::string& out) {
    std::span<const uint8_t> view;
    if (!Bytes(width, view)) return false;
    size_t end = 0;
    while (end < view.size() && view[end] != 0) ++end;
    out.assign(reinterpret_cast<const char*>(view.data()), end);
    return true;
  }

 private:
  template <typename T>
  bool Number(uint64_t width, T& out) {
    if (!Has(width)) return false;
    uint64_t value = 0;
    for (uint64_t i = 0; i < width; ++i) value = (value << 8) | body_[static_cast<size_t>(position_ + i)];
    position_ += width;
    out = static_cast<T>(value);
    return true;
  }

  std::span<const uint8_t> body_;
  uint64_t position_ = 0;
};

// Appends big-endian fields to a body.
class BodyWriter {
 public:
  void U8(uint8_t value) { bytes_.push_back(value); }
  void U16(uint16_t value) { Number(value, 2); }
  void U32(uint32_t value) { Number(value, 4); }
  void U64(uint64_t value) { Number(value, 8); }
  void Bytes(std::string_view data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  void Bytes(std::span<const uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  // A fixed-width text field: the text cut to `width` bytes (a text that fills the field
  // has no terminating zero), then zero bytes to the end of the field.
  void Text(std::string_view text, size_t width) {
    size_t used = text.size() < width ? text.size() : width;
    bytes_.insert(bytes_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used));
    bytes_.insert(bytes_.end(), width - used, 0);
  }

  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  void Number(uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace qvl
