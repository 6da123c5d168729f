/*
 * Reads and writes both channel-list replies through one template pair, as they differ only in
 * entry type. The field order comes from each entry's Fields overload, by way of ReadFields and
 * WriteFields.
 */
#include "wire/channel_list_messages.h"

namespace qvl {
namespace {

template <typename Body>
uint32_t ParseChannelList(std::span<const uint8_t> body, Body& out) {
  BodyReader reader(body);
  uint32_t count = 0;
  // An entry takes 30 or 118 bytes, so a count reaching the body size cannot be true, and refusing
  // it bounds the loop. In a 34-byte body, 34 is refused, while 2 fails at the second entry with
  // the first kept.
  if (!reader.U32(count) || static_cast<int32_t>(count) < 0 || count >= body.size()) return kResultInvalidLength;
  for (uint32_t i = 0; i < count; ++i) {
    typename decltype(out.entries)::value_type entry;
    if (!ReadFields(reader, entry)) return kResultInvalidLength;
    out.entries.push_back(std::move(entry));
  }
  return kResultOk;
}

template <typename Body>
void EncodeChannelList(const Body& in, BodyWriter& out) {
  out.U32(static_cast<uint32_t>(in.entries.size()));
  for (const auto& entry : in.entries) WriteFields(entry, out);
}

}  // namespace

uint32_t ParseBody(std::span<const uint8_t> body, ChannelListResBody& out) { return ParseChannelList(body, out); }
void EncodeBody(const ChannelListResBody& in, BodyWriter& out) { EncodeChannelList(in, out); }
uint32_t ParseBody(std::span<const uint8_t> body, ChannelListResExBody& out) { return ParseChannelList(body, out); }
void EncodeBody(const ChannelListResExBody& in, BodyWriter& out) { EncodeChannelList(in, out); }

}  // namespace qvl
