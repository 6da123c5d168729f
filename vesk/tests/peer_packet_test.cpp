/*
 * Tests the packet layer without a socket: the 16-bit checksum, header encoding and parsing, and
 * the assembler that cuts a byte stream back into packets. BuildPacket makes the packets, Wire
 * turns one into its exact bytes and Stream joins several, so known input can be fed in pieces of
 * a chosen size. Drain takes out the complete packets and ExpectSame compares them with those that
 * went in. An assembler keeps its state between calls, failure included, so each run over a stream
 * starts with a fresh one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "peer/packet.h"
#include "peer/packet_assembler.h"

namespace vesk {
namespace {

Bytes Wire(const Packet& p) {
  const auto header = EncodeHeader(p.header);
  // One buffer of the whole size up front: g++ -O3 otherwise warns (falsely) that the
  // payload's insert reads past the header.
  Bytes out(header.size() + p.payload.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(p.payload.begin(), p.payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "abc" gives the word 0x6261 and, for the odd last byte, 0x6300. Together they make 0xC561, the
// payload sum, and the checksum's low half is its complement 0x3A9E. Checksum16 returns 32 bits,
// hence the mask. Empty input is a case of its own: checksum 0, payload sum 0xFFFF.
TEST(PeerPacket, ChecksumFoldsLittleEndianWords) {
  EXPECT_EQ(Checksum16({}), 0u);
  EXPECT_EQ(Checksum16(Text("abc")) & 0xFFFF, 0x3A9Eu);
  EXPECT_EQ(PayloadSum(Text("abc")), 0xC561);
  EXPECT_EQ(PayloadSum({}), 0xFFFF);
}

// The peers' sum, one 16-bit word at a time, to hold the fast form to.
uint32_t WordByWordSum(const Bytes& bytes) {
  if (bytes.empty()) return 0;
  uint32_t s = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) s += bytes[i] | (uint32_t{bytes[i + 1]} << 8);
  if (i < bytes.size()) s += uint32_t{bytes[i]} << 8;
  // The first fold can itself carry, as 0xFFFF + 0xFFFF = 0x1FFFE does, so a second one follows.
  // Nothing is masked off: the upper half of the complement is also part of what the fast form
  // must match.
  s = (s >> 16) + (s & 0xFFFF);
  s = s + (s >> 16);
  return ~s;
}

TEST(PeerPacket, ChecksumOfEveryLengthAndOffsetMatchesTheWordSum) {
  // Every tail length and start offset, and lengths past the 32-bit wrap (128 KiB of 0xFF).
  Bytes bytes(300 * 1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9) + 7);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length < 40; ++length) {
      const Bytes part(bytes.begin() + offset, bytes.begin() + offset + length);
      EXPECT_EQ(Checksum16(part), WordByWordSum(part)) << offset << "+" << length;
    }
  }
  // 102401 words of 0xFFFF add up to more than 32 bits hold, so one carry is lost, and the fast
  // form must lose it too. The 3 extra bytes leave an odd tail.
  const Bytes ones(200 * 1024 + 3, 0xFF);
  EXPECT_EQ(Checksum16(bytes), WordByWordSum(bytes));
  EXPECT_EQ(Checksum16(ones), WordByWordSum(ones));
}

TEST(PeerPacket, BuildsTheKnownWireForms) {
  struct Case {
    const char* name;
    uint16_t type;
    Bytes payload;
    Bytes wire;
  };
  // The header checksum adds up type, length and payload sum, then takes the complement. For type
  // 3 with "abc", 3 + 3 + 0xC561 = 0xC567 gives 0x3A98. ALIVE has no payload, so its sum field is
  // 0xFFFF; 0x000C + 0xFFFF carries round to 0x000C and gives 0xFFF3.
  const Case cases[] = {
      {"type 3 abc", 3, Text("abc"),
       {0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x3A, 0x98, 0xC5, 0x61, 0x61, 0x62, 0x63}},
      {"ALIVE", 12, {}, {0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xF3, 0xFF, 0xFF}},
      {"LPORT 11000", 13, {0x01, 0x06, 0x2A, 0xF8},
       {0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x01, 0xC3, 0xFE, 0x2B, 0x01, 0x06, 0x2A, 0xF8}},
      {"HSREF 1002", 2, {0x01, 0x08, 0x00, 0x00, 0x03, 0xEA},
       {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x0D, 0xF3, 0xF2, 0x04, 0x01, 0x08, 0x00, 0x00,
        0x03, 0xEA}},
  };
  for (const Case& c : cases) {
    const Packet built = BuildPacket(c.type, c.payload);
    EXPECT_EQ(Wire(built), c.wire) << c.name;
    Packet parsed;
    ASSERT_EQ(ParsePacket(c.wire, parsed), SocketError::Success) << c.name;
    EXPECT_EQ(parsed.header.type, c.type) << c.name;
    EXPECT_EQ(parsed.payload, c.payload) << c.name;
  }
}

// One flipped bit changes a 16-bit word by a power of two, which the folded sum cannot hide. The
// loop covers the whole header, so the reserved and checksum fields must be checked as well.
TEST(PeerPacket, AnySingleBitFlippedInTheHeaderIsInvalid) {
  for (const Packet& packet : {BuildPacket(3, Text("abc")), BuildPacket(12, {}), BuildPacket(0xFFFF, Bytes(700, 0xA5))}) {
    const auto good = EncodeHeader(packet.header);
    PacketHeader out;
    ASSERT_EQ(ParseHeader(good, out), SocketError::Success);
    for (std::size_t bit = 0; bit < kPacketHeaderSize * 8; ++bit) {
      auto bad = good;
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_EQ(ParseHeader(bad, out), SocketError::Invalid) << "type " << packet.header.type << " bit " << bit;
    }
  }
}

TEST(PeerPacket, PayloadSumCatchesFlipsButNotWordOrder) {
  const Packet packet = BuildPacket(6, Text("abcdefgh"));
  Bytes swapped = packet.payload;  // words "ab" and "cd" change places
  // Both bytes of a word move together. A sum does not depend on the order of its words, so this
  // payload still matches.
  std::swap(swapped[0], swapped[2]);
  std::swap(swapped[1], swapped[3]);
  EXPECT_TRUE(PayloadMatches(packet.header, swapped));
  for (std::size_t bit = 0; bit < packet.payload.size() * 8; ++bit) {
    Bytes bad = packet.payload;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(PayloadMatches(packet.header, bad)) << bit;
  }
  Bytes shorter(packet.payload.begin(), packet.payload.end() - 1);
  EXPECT_FALSE(PayloadMatches(packet.header, shorter));
}

TEST(PeerPacket, LengthAboveTheBoundIsRefusedFromTheHeaderAlone) {
  PacketHeader out;
  const Packet at_bound = BuildPacket(6, Bytes(kMaxPayloadLength, 1));
  EXPECT_EQ(ParseHeader(EncodeHeader(at_bound.header), out), SocketError::Success);
  EXPECT_EQ(ParseHeader(EncodeHeader(at_bound.header), out, kMaxPayloadLength - 1), SocketError::Invalid);

  // A well-checked header announcing 4 GiB: refused before any payload is waited for.
  PacketHeader huge{6, 0, 0xFFFFFFFFu, 0, 0};
  // Find the checksum that makes this header test good.
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    // With the bound at 0xFFFFFFFF only the checksum decides. 6 + 0xFFFF + 0xFFFF folds to 6, so
    // the search should stop at its complement, 0xFFF9; the assertion after the loop catches one
    // that ran out.
    huge.header_checksum = static_cast<uint16_t>(c);
    if (ParseHeader(EncodeHeader(huge), out, 0xFFFFFFFFu) == SocketError::Success) break;
  }
  ASSERT_EQ(ParseHeader(EncodeHeader(huge), out, 0xFFFFFFFFu), SocketError::Success);
  PacketAssembler assembler;
  const auto wire = EncodeHeader(huge);
  // Only the header goes in. BytesWanted must be 0 after the refusal, or a reader would go on
  // waiting for a payload.
  assembler.Append(wire);
  Packet packet;
  EXPECT_EQ(assembler.Next(packet), PacketAssembler::Status::Invalid);
  EXPECT_EQ(assembler.BytesWanted(), 0u);
}

// The list starts and ends with a packet without payload: it is complete with its header, so the
// assembler must hand it out without waiting for more.
std::vector<Packet> SamplePackets() {
  std::vector<Packet> packets;
  packets.push_back(BuildPacket(12, {}));
  packets.push_back(BuildPacket(3, Text("abc")));
  Bytes big(3001);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  packets.push_back(BuildPacket(6, big));
  packets.push_back(BuildPacket(5, {}));
  return packets;
}

Bytes Stream(const std::vector<Packet>& packets) {
  Bytes out;
  for (const Packet& p : packets) {
    const Bytes w = Wire(p);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

std::vector<Packet> Drain(PacketAssembler& assembler, bool& invalid) {
  std::vector<Packet> out;
  Packet p;
  PacketAssembler::Status s;
  while ((s = assembler.Next(p)) == PacketAssembler::Status::Ready) out.push_back(std::move(p));
  // The loop also ends when a packet is merely incomplete; only Invalid means that the stream is
  // broken.
  invalid = s == PacketAssembler::Status::Invalid;
  return out;
}

void ExpectSame(const std::vector<Packet>& got, const std::vector<Packet>& want, std::size_t split) {
  ASSERT_EQ(got.size(), want.size()) << "split " << split;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].header.type, want[i].header.type) << "split " << split;
    EXPECT_EQ(got[i].payload, want[i].payload) << "split " << split;
  }
}

TEST(PeerPacketAssembler, SeveralPacketsInOneRead) {
  const auto packets = SamplePackets();
  PacketAssembler assembler;
  assembler.Append(Stream(packets));
  bool invalid = false;
  ExpectSame(Drain(assembler, invalid), packets, 0);
  EXPECT_FALSE(invalid);
  EXPECT_FALSE(assembler.MidPacket());
  EXPECT_EQ(assembler.BytesWanted(), kPacketHeaderSize);
}

TEST(PeerPacketAssembler, StreamSplitAtEveryByteBoundary) {
  const auto packets = SamplePackets();
  const Bytes stream = Stream(packets);
  // Both ends of the range are included, so one part is empty there. A cut inside a packet must
  // leave the assembler waiting, not failed.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    PacketAssembler assembler;
    std::vector<Packet> got;
    bool invalid = false;
    assembler.Append(std::span(stream).first(split));
    for (Packet& p : Drain(assembler, invalid)) got.push_back(std::move(p));
    ASSERT_FALSE(invalid);
    assembler.Append(std::span(stream).subspan(split));
    for (Packet& p : Drain(assembler, invalid)) got.push_back(std::move(p));
    ASSERT_FALSE(invalid);
    ExpectSame(got, packets, split);
  }
}

TEST(PeerPacketAssembler, ByteByByteFollowsBytesWanted) {
  const auto packets = SamplePackets();
  const Bytes stream = Stream(packets);
  PacketAssembler assembler;
  std::vector<Packet> got;
  std::size_t fed = 0;
  while (fed < stream.size()) {
    // BytesWanted must never be 0 while data is due, nor reach past the end of the stream, where a
    // blocking read would hang. After one more byte MidPacket may be false only if that byte was
    // the last one wanted.
    const std::size_t want = assembler.BytesWanted();
    ASSERT_GT(want, 0u);
    ASSERT_LE(fed + want, stream.size());
    assembler.Append(std::span(stream).subspan(fed, 1));
    ++fed;
    EXPECT_TRUE(assembler.MidPacket() || want == 1);
    bool invalid = false;
    for (Packet& p : Drain(assembler, invalid)) got.push_back(std::move(p));
    ASSERT_FALSE(invalid);
  }
  ExpectSame(got, packets, 1);
}

TEST(PeerPacketAssembler, ReadsIntoItsRoomAcrossCompactions) {
  // Large packets among small ones, so that consumed bytes make way more than once.
  std::vector<Packet> packets;
  for (uint16_t i = 0; i < 24; ++i) {
    Bytes payload(i % 3 == 0 ? 100000 + i : 5 + i);
    for (std::size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<uint8_t>(b * 7 + i);
    packets.push_back(BuildPacket(i, payload));
  }
  const Bytes stream = Stream(packets);
  struct Read {
    std::size_t room;    // asked for
    std::size_t filled;  // what a read gives, at most the room
  };
  for (const Read read : {Read{1, 1}, Read{4096, 4096}, Read{65536, 65536}, Read{65536, 1000}, Read{7, 3}}) {
    PacketAssembler assembler;
    std::vector<Packet> got;
    std::size_t fed = 0;
    while (fed < stream.size()) {
      const std::span<uint8_t> room = assembler.Room(read.room);
      ASSERT_EQ(room.size(), read.room);
      const std::size_t n = std::min(read.filled, stream.size() - fed);
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(fed), n, room.begin());
      // A read may fill less than the room it asked for. Only the n bytes written are committed,
      // and the rest must not show up as data.
      assembler.Commit(n);
      fed += n;
      bool invalid = false;
      for (Packet& p : Drain(assembler, invalid)) got.push_back(std::move(p));
      ASSERT_FALSE(invalid);
    }
    ExpectSame(got, packets, read.room);
    EXPECT_FALSE(assembler.MidPacket());
  }
}

// The first packet is a bare header, so index 12 + 12 + 1 is the second payload byte of the next
// one. Its header still passes and the payload sum fails. From then on even a good stream appended
// later yields nothing.
TEST(PeerPacketAssembler, CorruptionStopsTheStreamForGood) {
  const auto packets = SamplePackets();
  Bytes stream = Stream(packets);
  // Corrupt the payload of the second packet: the first still comes out.
  stream[kPacketHeaderSize + kPacketHeaderSize + 1] ^= 0x40;
  PacketAssembler assembler;
  assembler.Append(stream);
  bool invalid = false;
  const auto got = Drain(assembler, invalid);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(invalid);
  EXPECT_TRUE(assembler.failed());
  assembler.Append(Stream(packets));
  Packet p;
  EXPECT_EQ(assembler.Next(p), PacketAssembler::Status::Invalid);
  EXPECT_TRUE(assembler.Room(64).empty()) << "nothing more is taken in";
}

}  // namespace
}  // namespace vesk
