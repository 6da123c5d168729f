// The channel-list request and reply: the channels of one broadcast tree with their
// servers, ids and video and audio settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

struct ChannelListReqExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_CHANNEL_LIST_REQ_EX;
  uint64_t parent_chid = 0;
  uint64_t root_chid = 0;
  uint32_t options = 0;
  bool operator==(const ChannelListReqExBody&) const = default;
};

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

template <typename Entry, uint16_t Code>
struct ChannelListResOf {
  static constexpr uint16_t kCode = Code;
  std::vector<Entry> entries;
  bool operator==(const ChannelListResOf&) const = default;
};
using ChannelListResBody = ChannelListResOf<ChannelListEntry, QvlMsg::QVL_CHANNEL_LIST_RES>;
using ChannelListResExBody = ChannelListResOf<ChannelListEntryEx, QvlMsg::QVL_CHANNEL_LIST_RES_EX>;

uint32_t ParseBody(std::span<const uint8_t> body, ChannelListReqBody& out);
void EncodeBody(const ChannelListReqBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, ChannelListReqExBody& out);
void EncodeBody(const ChannelListReqExBody& in, BodyWriter& out);
// A count that is negative or not below the body length is refused before any entry is
// read (kResultInvalidLength). A reply that ends inside an entry also gives
// kResultInvalidLength, and keeps the entries read before it: the caller decides whether
// to use them.
uint32_t ParseBody(std::span<const uint8_t> body, ChannelListResBody& out);
void EncodeBody(const ChannelListResBody& in, BodyWriter& out);
uint32_t ParseBody(std::span<const uint8_t> body, ChannelListResExBody& out);
void EncodeBody(const ChannelListResExBody& in, BodyWriter& out);

}  // namespace qvl
