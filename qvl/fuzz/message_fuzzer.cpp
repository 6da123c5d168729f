// A received message as the receive path takes it: 20 header bytes, the header check,
// then the decoder with the body the header announces (or what arrived of it). The first
// input byte picks the code from the table, so every code is reached, the channel
// information and broadcast bodies with their blocks and media types included. With the
// top bit of that byte the body is what arrived (filled up to the code's fixed part).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "wire/message_dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + qvl::kHeaderSize) return 0;
  auto codes = qvl::MessageCodes();
  std::vector<uint8_t> wire(data + 1, data + size);
  auto header = qvl::DecodeHeader(wire);
  size_t pick = data[0] & 0x7F;
  if (pick < codes.size()) header->code = codes[pick].code;  // otherwise the code as it came
  size_t available = wire.size() - qvl::kHeaderSize;
  if (data[0] & 0x80) {
    // The body is what arrived, filled with zeros up to the code's fixed part: the bodies
    // that carry a channel information block then parse at once, and mutations reach the
    // counts and lengths inside them within a short run.
    const qvl::MessageCodeInfo* info = qvl::FindMessageCode(header->code);
    if (info != nullptr && available < info->fixed_size) {
      available = info->fixed_size;
      wire.resize(qvl::kHeaderSize + available, 0);
    }
    header->length = static_cast<uint32_t>(available);
  }
  if (qvl::CheckMsg(qvl::kAnyChannel, &*header) != 0) return 0;
  // The body in an allocation of exactly its size, so that any read past it is caught.
  size_t length = header->length < available ? header->length : available;
  std::unique_ptr<uint8_t[]> body(new uint8_t[length == 0 ? 1 : length]);
  if (length > 0) std::memcpy(body.get(), wire.data() + qvl::kHeaderSize, length);
  qvl::DecodeResult decoded = qvl::DecodeMessage(*header, std::span<const uint8_t>(body.get(), length));
  if (decoded.result == 0) {
    // The record is the header code's own, and a copy of it is equal to it.
    uint16_t own = qvl::CodeOf(decoded.message.body);
    if (own != 0 && own != header->code) __builtin_trap();
    qvl::MessageBody copy = decoded.message.body;
    if (!(copy == decoded.message.body)) __builtin_trap();
    // What was parsed builds a body that parses, and builds the same bytes again (the
    // first build may cut what a builder never writes, such as a 12th password byte).
    std::vector<uint8_t> again = qvl::EncodeBody(decoded.message.body);
    qvl::QVL_MSG_HEADER rebuilt = *header;
    rebuilt.length = static_cast<uint32_t>(again.size());
    qvl::DecodeResult second = qvl::DecodeMessage(rebuilt, again);
    if (second.result != 0 || qvl::EncodeBody(second.message.body) != again) __builtin_trap();
  }
  return 0;
}
