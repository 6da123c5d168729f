// Turns a byte stream from one peer into whole, checked packets. The receive task feeds
// it what the socket gave and takes packets out; it never touches the socket, so the
// receive path can be tested and fuzzed on plain buffers. One per connection, used by
// that connection's receive task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "peer/packet.h"

namespace vesk {

class PacketAssembler {
 public:
  enum class Status : uint8_t {
    NeedMore,  // no whole packet buffered yet
    Ready,     // a packet was taken out
    Invalid,   // a check failed; the stream cannot be resynchronised
  };

  explicit PacketAssembler(uint32_t max_payload = kMaxPayloadLength) : max_payload_(max_payload) {}

  // Appends received bytes; any split of the stream is allowed.
  void Append(std::span<const uint8_t> bytes);

  // Room for up to `size` bytes after those buffered, for a reader to receive into
  // without a copy; Commit(n) then appends the first n of them. Empty once Invalid.
  std::span<uint8_t> Room(std::size_t size);
  void Commit(std::size_t count);

  // Takes the next whole packet out. Once Invalid, every later call is Invalid too: the
  // owner shuts the connection down.
  Status Next(Packet& out);

  // Bytes still missing for the packet in progress (the rest of a header, or of a checked
  // header's payload), so that a reader can ask the socket for exactly that much.
  std::size_t BytesWanted() const;

  // Whether part of a packet is buffered: a time-out now would leave the stream mid-packet.
  bool MidPacket() const { return buffered() != 0; }
  bool failed() const { return failed_; }

 private:
  std::size_t buffered() const { return end_ - start_; }
  std::span<const uint8_t> pending() const {
    return std::span<const uint8_t>(buffer_).subspan(start_, end_ - start_);
  }
  void Consume(std::size_t count);
  void Reset();

  uint32_t max_payload_;
  std::vector<uint8_t> buffer_;  // bytes [start_, end_) are buffered; the rest is room
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
};

}  // namespace vesk
