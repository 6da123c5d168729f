// Turns a byte stream from one connection into checked messages: each 20-byte header is
// checked as soon as it is in, before any byte of its body is waited for, and the body
// is handed out whole. It never touches a socket, so every receive path can be tested and
// fuzzed on plain buffers. One per connection, used by that connection's reader only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/message_framing.h"

namespace qvl {

// What a received header must match (see CheckMsgEx).
struct HeaderCheck {
  uint64_t chid = kAnyChannel;
  uint8_t version = kProtocolVersion;
  uint32_t payload_limit = kPayloadLimit;
};

struct Frame {
  QVL_MSG_HEADER header;
  std::vector<uint8_t> body;
};

class FrameAssembler {
 public:
  enum class Status : uint8_t {
    NeedMore,  // no whole message buffered yet (its header may be, see header())
    Ready,     // a message was taken out
    Invalid,   // a header failed its check; the stream cannot be resynchronised
  };

  explicit FrameAssembler(HeaderCheck check = {}) : check_(check) {}

  // The check applies to headers whose 20 bytes are not all in yet: a link whose channel
  // changes sets it before it feeds the next message.
  void set_check(const HeaderCheck& check) { check_ = check; }

  // Appends received bytes; any split of the stream is allowed.
  void Append(std::span<const uint8_t> bytes);

  // Takes the next whole message out. Once Invalid, every later call is Invalid too: the
  // owner closes the connection.
  Status Next(Frame& out);

  // The checked header of the message in progress once its 20 bytes are in, before its
  // body is: a reader may refuse the message unread. Null otherwise.
  const QVL_MSG_HEADER* header() const;

  // Bytes still missing for the piece in progress (the rest of a header, or of a checked
  // header's body), so that a reader can ask the socket for exactly that much and never
  // takes bytes of the next message. 0 once failed or while a whole message waits.
  std::size_t BytesWanted() const;

  // For a reader that receives in place: room for exactly BytesWanted() bytes at the end
  // of the buffer, and then how many of them it filled.
  std::span<uint8_t> Room();
  void Commit(std::size_t filled);

  // The last header whose 20 bytes came in, checked or refused: for a reader that takes a
  // field of a refused one.
  const QVL_MSG_HEADER& last_header() const { return header_; }

  bool failed() const { return error_ != kResultOk; }
  // The header check's code once failed, else 0.
  uint32_t error() const { return error_; }

 private:
  // Checks the next buffered header once it is whole, with the check set now.
  void CheckHeader();
  std::size_t buffered() const { return buffer_.size() - start_; }
  void Consume(std::size_t count);
  void Fail(uint32_t code);

  HeaderCheck check_;
  std::vector<uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t room_ = 0;  // bytes at the end given out by Room() and not yet committed
  bool header_checked_ = false;  // the buffered header passed the check
  QVL_MSG_HEADER header_;
  uint32_t error_ = kResultOk;
};

}  // namespace qvl
