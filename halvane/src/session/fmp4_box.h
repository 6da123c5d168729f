// Reading ISO BMFF boxes inside a byte range: big-endian words and boxes with a 32-bit
// size whose bytes lie wholly inside their parent. Shared by the session's readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace halvane::fmp4 {

inline std::optional<uint32_t> Be32(std::span<const uint8_t> bytes, size_t at) {
  if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
  const uint8_t* p = bytes.data() + at;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct Box {
  size_t offset = 0;              // of its header in the parent's bytes
  std::span<const uint8_t> body;  // after the 8-byte header
  std::string_view type;
  size_t size() const { return body.size() + 8; }
};

inline std::optional<Box> BoxAt(std::span<const uint8_t> bytes, size_t at) {
  auto size = Be32(bytes, at);
  if (!size || *size < 8 || *size > bytes.size() - at) return std::nullopt;
  return Box{at, bytes.subspan(at + 8, *size - 8),
             std::string_view(reinterpret_cast<const char*>(bytes.data() + at + 4), 4)};
}

// The first child of the given type among the boxes that fill `bytes` from its start.
inline std::optional<Box> Child(std::span<const uint8_t> bytes, std::string_view type) {
  size_t at = 0;
  while (auto box = BoxAt(bytes, at)) {
    if (box->type == type) return box;
    at += box->size();
  }
  return std::nullopt;
}

// Every box of `bytes`, which they must fill exactly.
inline std::optional<std::vector<Box>> Children(std::span<const uint8_t> bytes) {
  std::vector<Box> boxes;
  size_t at = 0;
  while (at < bytes.size()) {
    auto box = BoxAt(bytes, at);
    if (!box) return std::nullopt;
    boxes.push_back(*box);
    at += box->size();
  }
  return boxes;
}

}  // namespace halvane::fmp4
