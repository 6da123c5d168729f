// The channel-list request and reply: the channels of one broadcast tree with their
// servers, ids and video and audio settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/body_fields.h"
#include "wire/body_reader.h"
#include "wire/message_framing.h"

namespace qvl {

struct ChannelListReqBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_CHANNEL_LIST_REQ;
  uint32_t parent_chid = 0;
  uint32_t root_chid = 0;
  uint32_t options = 0;
  bool operator==(const ChannelListReqBody&) const = default;
};
void Fields(auto& io, BodyRef<ChannelListReqBody> auto& body) {
  io.U32(body.parent_chid);
  io.U32(body.root_chid);
  io.U32(body.options);
}

struct ChannelListReqExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_CHANNEL_LIST_REQ_EX;
  uint64_t parent_chid = 0;
  uint64_t root_chid = 0;
  uint32_t options = 0;
  bool operator==(const ChannelListReqExBody&) const = default;
};
void Fields(auto& io, BodyRef<ChannelListReqExBody> auto& body) {
  io.U64(body.parent_chid);
  io.U64(body.root_chid);
  io.U32(body.options);
}

// The 10 bytes of video and audio settings both entry forms end with.
struct ChannelSettings {
  uint16_t resH = 0;
  uint16_t resV = 0;
  uint16_t qV = 0;
  uint16_t fps = 0;
  uint8_t sound = 0;
  uint8_t freq = 0;
  uint16_t qA = 0;
  bool operator==(const ChannelSettings&) const = default;
};
void Fields(auto& io, BodyRef<ChannelSettings> auto& settings) {
  io.U16(settings.resH);
  io.U16(settings.resV);
  io.U16(settings.qV);
  io.U16(settings.fps);
  io.U8(settings.sound);
  io.U8(settings.freq);
  io.U16(settings.qA);
}

// 30 bytes: IPv4 (host order here), port, channel, parent and root ids, settings.
struct ChannelListEntry {
  static constexpr size_t kSize = 30;
  uint32_t ipv4 = 0;
  uint16_t port = 0;
  uint32_t chid = 0;
  uint32_t pchid = 0;
  uint32_t rchid = 0;
  ChannelSettings settings;
  bool operator==(const ChannelListEntry&) const = default;
};
void Fields(auto& io, BodyRef<ChannelListEntry> auto& entry) {
  io.U32(entry.ipv4);
  io.U16(entry.port);
  io.U32(entry.chid);
  io.U32(entry.pchid);
  io.U32(entry.rchid);
  Fields(io, entry.settings);
}

// 118 bytes: IPv4 text[16], IPv6 text[64], port, channel, parent and root ids, settings.
struct ChannelListEntryEx {
  static constexpr size_t kSize = 118;
  std::string ipv4;
  std::string ipv6;
  uint16_t port = 0;
  uint64_t chid = 0;
  uint64_t pchid = 0;
  uint64_t rchid = 0;
  ChannelSettings settings;
  bool operator==(const ChannelListEntryEx&) const = default;
};
void Fields(auto& io, BodyRef<ChannelListEntryEx> auto& entry) {
  io.Text(entry.ipv4, kIpv4TextField);
  io.Text(entry.ipv6, kIpv6TextField);
  io.U16(entry.port);
  io.U64(entry.chid);
  io.U64(entry.pchid);
  io.U64(entry.rchid);
  Fields(io, entry.settings);
}

template <typename Entry, uint16_t Code>
struct ChannelListResOf {
  static constexpr uint16_t kCode = Code;
  std::vector<Entry> entries;
  bool operator==(const ChannelListResOf&) const = default;
};
using ChannelListResBody = ChannelListResOf<ChannelListEntry, QvlMsg::QVL_CHANNEL_LIST_RES>;
using ChannelListResExBody = ChannelListResOf<ChannelListEntryEx, QvlMsg::QVL_CHANNEL_LIST_RES_EX>;

// A count that is negative or not below the body length is refused before any entry is
// read (kResultInvalidLength). A reply that ends inside an entry also gives
// kResultInvalidLength, and keeps the entries read before it: the caller decides whether
// to use them.
uint32_t ParseBody(std::span<const uint8_t> body, ChannelListResBody& out);
void EncodeBody(const ChannelListResBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, ChannelListResExBody& out);
void EncodeBody(const ChannelListResExBody& in, BodyWriter& out);

}  // namespace qvl
