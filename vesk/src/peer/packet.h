// Peer packets: the 12-byte big-endian header and payload that carry one message between
// two engines. Pure functions over bytes; the peer connection owns the socket and calls
// these to frame what it sends and to check what it reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "msg/message.h"

namespace vesk {

class Peer;

// Result of every peer socket operation; the values travel into logs and counters.
enum class SocketError : uint8_t {
  Closed = 0,
  Failed = 1,
  Invalid = 2,
  Success = 3,
  Timeout = 4,
};

inline constexpr std::size_t kPacketHeaderSize = 12;
// Largest payload a peer may announce: one 64 KiB piece with its seal and arguments fits
// many times over, and so does a capped peer-exchange list.
inline constexpr uint32_t kMaxPayloadLength = 1u << 20;

// The five header fields in host order, in wire order of appearance.
struct PacketHeader {
  uint16_t type = 0;
  uint16_t reserved = 0;
  uint32_t payload_length = 0;
  uint16_t header_checksum = 0;
  uint16_t payload_sum = 0;
};
static_assert(offsetof(PacketHeader, type) == 0);
static_assert(offsetof(PacketHeader, reserved) == 2);
static_assert(offsetof(PacketHeader, payload_length) == 4);
static_assert(offsetof(PacketHeader, header_checksum) == 8);
static_assert(offsetof(PacketHeader, payload_sum) == 10);
static_assert(sizeof(PacketHeader) == kPacketHeaderSize);

// One packet. The header is kept in host order; EncodeHeader gives the wire bytes when
// it is sent. Packets are moved, never copied, through the queues.
struct Packet {
  PacketHeader header;
  Bytes payload;
};

// A received packet with the connection it came from; the pointer keeps the peer alive
// until the receive worker has handled the packet.
struct OwnedPacket {
  Packet packet;
  std::shared_ptr<Peer> peer;
};

// Ones'-complement check over little-endian 16-bit words (a trailing odd byte is the high
// byte of a last word), folded and complemented; 0 for an empty range. Callers use the
// low 16 bits.
uint32_t Checksum16(std::span<const uint8_t> bytes);

// The folded sum that goes into the payload-sum field: 0xFFFF for an empty payload.
uint16_t PayloadSum(std::span<const uint8_t> payload);

// A packet ready to send: the payload with its length, payload sum and header checksum.
Packet BuildPacket(uint16_t type, Bytes payload);
// Frames a router message: its id is the type, its serialised arguments the payload.
Packet FrameMessage(const Message& message);

// The 12 wire bytes of a header, big-endian, fields as they stand.
std::array<uint8_t, kPacketHeaderSize> EncodeHeader(const PacketHeader& header);

// Reads and tests 12 received header bytes: Success with `out` in host order, or Invalid
// when the header checksum does not test to 0 or the announced length is above
// `max_payload` (nothing of the payload is to be read then).
SocketError ParseHeader(std::span<const uint8_t, kPacketHeaderSize> wire, PacketHeader& out,
                        uint32_t max_payload = kMaxPayloadLength);

// Whether a received payload matches the header's payload sum (and its length).
bool PayloadMatches(const PacketHeader& header, std::span<const uint8_t> payload);

// Tests one whole packet held in `wire` (header and exactly its payload): Success with
// the packet, or Invalid.
SocketError ParsePacket(std::span<const uint8_t> wire, Packet& out,
                        uint32_t max_payload = kMaxPayloadLength);

}  // namespace vesk
