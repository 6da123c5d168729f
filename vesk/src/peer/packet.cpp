/*
 * Builds and checks packets with one 16-bit ones'-complement sum. On sending, the payload is
 * summed first, since the header checksum covers that sum and the length; EncodeHeader then lays
 * the finished fields out big-endian. On receiving, ParseHeader must accept the header before its
 * length or payload sum may be used, and PayloadMatches then tests the payload against it.
 * ParsePacket does both for a buffer that holds one whole packet.
 */
#include "peer/packet.h"

#include <bit>
#include <cstring>
#include <utility>

#include "msg/byte_reader.h"
#include "msg/codec.h"

namespace vesk {
namespace {

// The header as the checksum sees it: five little-endian fields.
std::array<uint8_t, kPacketHeaderSize> LittleEndianHeader(const PacketHeader& h) {
  // The checksum runs over this little-endian layout while the wire is big-endian, so summing the
  // wire bytes directly would give another value.
  return {static_cast<uint8_t>(h.type),
          static_cast<uint8_t>(h.type >> 8),
          static_cast<uint8_t>(h.reserved),
          static_cast<uint8_t>(h.reserved >> 8),
          static_cast<uint8_t>(h.payload_length),
          static_cast<uint8_t>(h.payload_length >> 8),
          static_cast<uint8_t>(h.payload_length >> 16),
          static_cast<uint8_t>(h.payload_length >> 24),
          static_cast<uint8_t>(h.header_checksum),
          static_cast<uint8_t>(h.header_checksum >> 8),
          static_cast<uint8_t>(h.payload_sum),
          static_cast<uint8_t>(h.payload_sum >> 8)};
}

}  // namespace

uint32_t Checksum16(std::span<const uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return 0;
  // A 32-bit accumulator that wraps, as peers compute it; payloads below 128 KiB
  // never reach the wrap.
  uint32_t s = 0;
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four 16-bit words per load; the sum wraps alike in any order.
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + i, sizeof w);
      s += static_cast<uint32_t>(w & 0xFFFF) + static_cast<uint32_t>((w >> 16) & 0xFFFF) +
           static_cast<uint32_t>((w >> 32) & 0xFFFF) + static_cast<uint32_t>(w >> 48);
    }
  }
  for (; i + 1 < n; i += 2) s += static_cast<uint32_t>(bytes[i]) | (static_cast<uint32_t>(bytes[i + 1]) << 8);
  // The odd byte counts as a high byte: a lone 0x05 adds 0x0500, not 0x0005.
  if (i < n) s += static_cast<uint32_t>(bytes[i]) << 8;
  // Folds the carries back in. The second step takes the carry of the first: 0x1FFFF becomes
  // 0x10000, then 0x10001, whose low half 0x0001 is the sum.
  s = (s >> 16) + (s & 0xFFFF);
  s = s + (s >> 16);
  return ~s;
}

uint16_t PayloadSum(std::span<const uint8_t> payload) {
  // Undoes the complement, so the field holds the sum itself. An empty payload gives ~0, cut to
  // 0xFFFF.
  return static_cast<uint16_t>(~Checksum16(payload));
}

Packet BuildPacket(uint16_t type, Bytes payload) {
  Packet packet;
  packet.header.type = type;
  packet.header.reserved = 0;
  packet.header.payload_length = static_cast<uint32_t>(payload.size());
  packet.header.payload_sum = PayloadSum(payload);
  // The checksum field must be 0 while it is computed. The complement stored there then brings the
  // receiver's sum over the whole header to 0xFFFF.
  packet.header.header_checksum = 0;
  packet.header.header_checksum = static_cast<uint16_t>(Checksum16(LittleEndianHeader(packet.header)));
  packet.payload = std::move(payload);
  return packet;
}

Packet FrameMessage(const Message& message) {
  return BuildPacket(message.id, EncodeArguments(message.args));
}

std::array<uint8_t, kPacketHeaderSize> EncodeHeader(const PacketHeader& h) {
  return {static_cast<uint8_t>(h.type >> 8),
          static_cast<uint8_t>(h.type),
          static_cast<uint8_t>(h.reserved >> 8),
          static_cast<uint8_t>(h.reserved),
          static_cast<uint8_t>(h.payload_length >> 24),
          static_cast<uint8_t>(h.payload_length >> 16),
          static_cast<uint8_t>(h.payload_length >> 8),
          static_cast<uint8_t>(h.payload_length),
          static_cast<uint8_t>(h.header_checksum >> 8),
          static_cast<uint8_t>(h.header_checksum),
          static_cast<uint8_t>(h.payload_sum >> 8),
          static_cast<uint8_t>(h.payload_sum)};
}

SocketError ParseHeader(std::span<const uint8_t, kPacketHeaderSize> wire, PacketHeader& out,
                        uint32_t max_payload) {
  ByteReader reader(wire);
  uint64_t type = 0, reserved = 0, length = 0, checksum = 0, sum = 0;
  const bool read = reader.ReadBigEndian(2, type) && reader.ReadBigEndian(2, reserved) &&
                    reader.ReadBigEndian(4, length) && reader.ReadBigEndian(2, checksum) &&
                    reader.ReadBigEndian(2, sum);
  if (!read) return SocketError::Invalid;
  PacketHeader header;
  header.type = static_cast<uint16_t>(type);
  header.reserved = static_cast<uint16_t>(reserved);
  header.payload_length = static_cast<uint32_t>(length);
  header.header_checksum = static_cast<uint16_t>(checksum);
  header.payload_sum = static_cast<uint16_t>(sum);
  // Summed with its own checksum included, an intact header folds to 0xFFFF, and the complement
  // leaves 0 in the low half.
  if ((Checksum16(LittleEndianHeader(header)) & 0xFFFF) != 0) return SocketError::Invalid;
  if (header.payload_length > max_payload) return SocketError::Invalid;
  out = header;
  return SocketError::Success;
}

bool PayloadMatches(const PacketHeader& header, std::span<const uint8_t> payload) {
  if (payload.size() != header.payload_length) return false;
  // The complement of a sum plus that sum is 0xFFFF. For bytes 01 02 the sum is 0x0201, the
  // checksum's low half 0xFDFE, and both add up to 0xFFFF. An empty payload passes as 0 + 0xFFFF.
  return ((Checksum16(payload) + header.payload_sum) & 0xFFFF) == 0xFFFF;
}

// `out` is written only after both checks pass. Bytes beyond the announced payload make the packet
// Invalid, because the sizes must be equal.
SocketError ParsePacket(std::span<const uint8_t> wire, Packet& out, uint32_t max_payload) {
  if (wire.size() < kPacketHeaderSize) return SocketError::Invalid;
  PacketHeader header;
  const SocketError parsed = ParseHeader(wire.first<kPacketHeaderSize>(), header, max_payload);
  if (parsed != SocketError::Success) return parsed;
  const auto payload = wire.subspan(kPacketHeaderSize);
  if (!PayloadMatches(header, payload)) return SocketError::Invalid;
  out.header = header;
  out.payload.assign(payload.begin(), payload.end());
  return SocketError::Success;
}

}  // namespace vesk
