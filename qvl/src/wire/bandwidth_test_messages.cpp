/*
 * Builds the header of a bandwidth test payload and turns its body into a byte count and back, so
 * a body's content never fails parsing.
 */
#include "wire/bandwidth_test_messages.h"

#include <vector>

namespace qvl {

QVL_MSG_HEADER NegPayloadHeader(uint32_t size) { return MakeHeader(QvlMsg::NEG_ON, kAnyChannel, size); }

uint32_t ParseBody(std::span<const uint8_t> body, NegOnBody& out) {
  out.payload_size = static_cast<uint32_t>(body.size());
  return kResultOk;
}
void EncodeBody(const NegOnBody& in, BodyWriter& out) {
  out.Bytes(std::vector<uint8_t>(in.payload_size, kNegPayloadFill));
}

}  // namespace qvl
