// Bodies of the bandwidth test after its start message: the payload that NEG_ON carries
// in either direction, the server's upload request and the acknowledgement that ends the
// upload. The payload's bytes carry nothing: the receiver keeps only their count, and the
// sender writes 0xFF.
#pragma once

#include <cstdint>
#include <span>

#include "wire/body_fields.h"
#include "wire/body_reader.h"
#include "wire/message_framing.h"

namespace qvl {

inline constexpr uint8_t kNegPayloadFill = 0xFF;

struct NegOnBody {
  static constexpr uint16_t kCode = QvlMsg::NEG_ON;
  uint32_t payload_size = 0;
  bool operator==(const NegOnBody&) const = default;
};

// Both are sent with length 0; a receiver ignores any body they come with.
struct NegUploadReqBody {
  static constexpr uint16_t kCode = QvlMsg::NEG_UPLOAD_REQ;
  bool operator==(const NegUploadReqBody&) const = default;
};
void Fields(auto&, BodyRef<NegUploadReqBody> auto&) {}

struct NegAckBody {
  static constexpr uint16_t kCode = QvlMsg::NEG_ACK;
  bool operator==(const NegAckBody&) const = default;
};
void Fields(auto&, BodyRef<NegAckBody> auto&) {}

// The header that goes before a payload of `size` bytes: code 19, chid all ones.
QVL_MSG_HEADER NegPayloadHeader(uint32_t size);

// The payload is filler: only its size is kept.
uint32_t ParseBody(std::span<const uint8_t> body, NegOnBody& out);
void EncodeBody(const NegOnBody& in, BodyWriter& out);

}  // namespace qvl
