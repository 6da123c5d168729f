// What the misbehaving peer programs send a real engine: a forged segment (bytes of their
// own at a size no origin segment has, or the origin's with a few bytes changed)
// announced under its own MD5, and pieces of any bytes sealed under the session key as a
// channel seals them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "msg/message.h"
#include "peer/peer_message.h"
#include "util/aes.h"
#include "util/hex.h"

namespace vesk::test {

inline constexpr uint32_t kForgedPieceSize = 65536;

// Bytes of its own for segment `index`: about 100 kB, never an origin segment's size.
inline Bytes ForgedSegment(uint32_t index) {
  Bytes bytes(100000 + (index % 7) * 1000);
  uint32_t state = index * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

// The origin's `bytes` with a few of them changed (a run of four at a place that depends
// on `index`): the size stays the true one.
inline Bytes FewBytesChanged(Bytes bytes, uint32_t index) {
  if (bytes.size() < 8) return bytes;
  const size_t at = (size_t{index} * 7919 + bytes.size() / 3) % (bytes.size() - 4);
  for (size_t i = at; i < at + 4; ++i) bytes[i] ^= 0x5a;
  return bytes;
}

// A HAVE for `bytes` as segment `index` named "<name>" on `origin_prefix` + name.
inline Message AnnounceBytes(const Bytes& bytes, uint32_t index, const std::string& name,
                             const std::string& origin_prefix) {
  Announcement have;
  have.segment_name = name;
  have.checksum = HexDigest("md5", bytes.data(), bytes.size());
  have.origin = origin_prefix + name;
  have.size = static_cast<uint32_t>(bytes.size());
  have.duration = 2'000'000;
  have.segment_index = index;
  return BuildAnnouncement(have);
}

// The PRES for piece `piece` of `bytes` (segment `segment`), sealed under the session key;
// nothing when the piece lies past the end.
inline std::optional<Message> SealedPiece(const Bytes& bytes, uint32_t segment, uint32_t piece,
                                          const std::string& session_key) {
  const size_t begin = size_t{piece} * kForgedPieceSize;
  if (begin >= bytes.size()) return std::nullopt;
  const size_t end = std::min<size_t>(begin + kForgedPieceSize, bytes.size());
  std::unique_ptr<uint8_t[]> sealed;
  uint32_t sealed_size = 0;
  AesGcmEncrypt(bytes.data() + begin, static_cast<uint32_t>(end - begin),
                reinterpret_cast<const uint8_t*>(session_key.data()), sealed, sealed_size);
  PieceResponse response;
  response.piece.assign(sealed.get(), sealed.get() + sealed_size);
  response.piece_index = piece;
  response.segment_index = segment;
  return BuildPieceResponse(std::move(response));
}

}  // namespace vesk::test
