#include "wire/channel_list_messages.h"

namespace qvl {
namespace {

bool ReadSettings(BodyReader& reader, ChannelSettings& out) {
  return reader.U16(out.resH) && reader.U16(out.resV) && reader.U16(out.qV) && reader.U16(out.fps) &&
         reader.U8(out.sound) && reader.U8(out.freq) && reader.U16(out.qA);
}

void WriteSettings(const ChannelSettings& in, BodyWriter& out) {
  out.U16(in.resH);
  out.U16(in.resV);
  out.U16(in.qV);
  out.U16(in.fps);
  out.U8(in.sound);
  out.U8(in.freq);
  out.U16(in.qA);
}

bool ReadEntry(BodyReader& reader, ChannelListEntry& out) {
  if (!reader.Has(ChannelListEntry::kSize)) return false;
  return reader.U32(out.ipv4) && reader.U16(out.port) && reader.U32(out.chid) && reader.U32(out.pchid) &&
         reader.U32(out.rchid) && ReadSettings(reader, out.settings);
}

bool ReadEntry(BodyReader& reader, ChannelListEntryEx& out) {
  if (!reader.Has(ChannelListEntryEx::kSize)) return false;
  return reader.Text(kIpv4TextField, out.ipv4) && reader.Text(kIpv6TextField, out.ipv6) && reader.U16(out.port) &&
         reader.U64(out.chid) && reader.U64(out.pchid) && reader.U64(out.rchid) && ReadSettings(reader, out.settings);
}

void WriteEntry(const ChannelListEntry& in, BodyWriter& out) {
  out.U32(in.ipv4);
  out.U16(in.port);
  out.U32(in.chid);
  out.U32(in.pchid);
  out.U32(in.rchid);
  WriteSettings(in.settings, out);
}

void WriteEntry(const ChannelListEntryEx& in, BodyWriter& out) {
  out.Text(in.ipv4, kIpv4TextField);
  out.Text(in.ipv6, kIpv6TextField);
  out.U16(in.port);
  out.U64(in.chid);
  out.U64(in.pchid);
  out.U64(in.rchid);
  WriteSettings(in.settings, out);
}

template <typename Body>
uint32_t ParseChannelList(std::span<const uint8_t> body, Body& out) {
  BodyReader reader(body);
  uint32_t count = 0;
  if (!reader.U32(count) || static_cast<int32_t>(count) < 0 || count >= body.size()) return kResultInvalidLength;
  for (uint32_t i = 0; i < count; ++i) {
    typename decltype(out.entries)::value_type entry;
    if (!ReadEntry(reader, entry)) return kResultInvalidLength;
    out.entries.push_back(std::move(entry));
  }
  return kResultOk;
}

template <typename Body>
void EncodeChannelList(const Body& in, BodyWriter& out) {
  out.U32(static_cast<uint32_t>(in.entries.size()));
  for (const auto& entry : in.entries) WriteEntry(entry, out);
}

}  // namespace

uint32_t ParseBody(std::span<const uint8_t> body, ChannelListReqBody& out) {
  BodyReader reader(body);
  return reader.U32(out.parent_chid) && reader.U32(out.root_chid) && reader.U32(out.options) ? kResultOk
                                                                                              : kResultInvalidLength;
}
void EncodeBody(const ChannelListReqBody& in, BodyWriter& out) {
  out.U32(in.parent_chid);
  out.U32(in.root_chid);
  out.U32(in.options);
}

uint32_t ParseBody(std::span<const uint8_t> body, ChannelListReqExBody& out) {
  BodyReader reader(body);
  return reader.U64(out.parent_chid) && reader.U64(out.root_chid) && reader.U32(out.options) ? kResultOk
                                                                                              : kResultInvalidLength;
}
void EncodeBody(const ChannelListReqExBody& in, BodyWriter& out) {
  out.U64(in.parent_chid);
  out.U64(in.root_chid);
  out.U32(in.options);
}

uint32_t ParseBody(std::span<const uint8_t> body, ChannelListResBody& out) { return ParseChannelList(body, out); }
void EncodeBody(const ChannelListResBody& in, BodyWriter& out) { EncodeChannelList(in, out); }
uint32_t ParseBody(std::span<const uint8_t> body, ChannelListResExBody& out) { return ParseChannelList(body, out); }
void EncodeBody(const ChannelListResExBody& in, BodyWriter& out) { EncodeChannelList(in, out); }

}  // namespace qvl
