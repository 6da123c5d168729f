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
  std::size_t buffered() const { return buffer_.size() - start_; }
  std::span<const uint8_t> pending() const {
    return std::span<const uint8_t>(buffer_).subspan(start_);
  }
  void Consume(std::size_t count);

  uint32_t max_payload_;
  std::vector<uint8_t> buffer_;
  std::size_t start_ = 0;
  bool failed_ = false;
};

}  // namespace vesk
