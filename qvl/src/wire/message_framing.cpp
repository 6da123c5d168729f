/*
 * Holds the table of message codes and converts, builds and checks the header that precedes each
 * body. A received header goes through DecodeHeader, which only needs enough bytes, and then
 * CheckMsgEx, which judges version, code range, channel and length. Whether a code in range really
 * exists is settled separately by FindMessageCode, whose entry also gives the smallest body the
 * code may have. The table is constant and is the only data the functions share.
 */
#include "wire/message_framing.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "wire/body_reader.h"

namespace qvl {
namespace {

using enum Handling;
using enum QvlMsg::Code;

// The fixed parts: what every reader of the body takes before any length inside it. The
// channel information blocks count from their start to the media-type count.
constexpr MessageCodeInfo kCodes[] = {
    {ALERT, "ALERT", true, kInline, 4},
    {QVL_BROADCAST_STOP_V1, "QVL_BROADCAST_STOP_V1", false, kInline, 0},
    {NEG_UPLOAD_REQ, "NEG_UPLOAD_REQ", false, kNo, 0},
    {NEG_ON, "NEG_ON", false, kNo, 0},
    {NEG_ACK, "NEG_ACK", false, kInline, 0},
    {QVL_BROADCAST_BLOCK_V1, "QVL_BROADCAST_BLOCK_V1", false, kInline, 0},
    {NEG_START_EX, "NEG_START_EX", true, kNo, 12},
    {QVL_CHANNEL_ON, "QVL_CHANNEL_ON", false, kInline, 0},
    {QVL_CHANNEL_INFO, "QVL_CHANNEL_INFO", false, kYes, 16 + 724},
    {QVL_REDIRECT_INFO, "QVL_REDIRECT_INFO", true, kYes, 4},
    {QVL_VIDEO_DATA, "QVL_VIDEO_DATA", false, kInline, 0},
    {QVL_AUDIO_DATA, "QVL_AUDIO_DATA", false, kInline, 0},
    {QVL_BROADCAST_INFO, "QVL_BROADCAST_INFO", true, kYes, 8},
    {QVL_BROADCAST_STOP, "QVL_BROADCAST_STOP", true, kInline, 0},
    {QVL_BROADCAST_BLOCK, "QVL_BROADCAST_BLOCK", true, kInline, 0},
    {QVL_VIEWER_STOP, "QVL_VIEWER_STOP", true, kYes, 8},
    {QVL_BROADCAST_TERMINATE, "QVL_BROADCAST_TERMINATE", false, kInline, 0},
    {QVL_CHANNEL_ID_REQ, "QVL_CHANNEL_ID_REQ", true, kNo, 4},
    {QVL_CHANNEL_ID_RES, "QVL_CHANNEL_ID_RES", false, kInline, 4},
    {QVL_IP_INFO_REQ, "QVL_IP_INFO_REQ", true, kNo, 4},
    {QVL_IP_INFO_RES, "QVL_IP_INFO_RES", false, kYes, 12},
    {QVL_BROADCAST_STOP_EX, "QVL_BROADCAST_STOP_EX", true, kYes, 4},
    {QVL_BROADCAST_START, "QVL_BROADCAST_START", true, kNo, 8 + 12 + 724},
    {QVL_VIEWER_START, "QVL_VIEWER_START", true, kNo, 24},
    {QVL_CHANNEL_ID_REQ_EX, "QVL_CHANNEL_ID_REQ_EX", true, kNo, 4},
    {QVL_CHANNEL_ID_RES_EX, "QVL_CHANNEL_ID_RES_EX", false, kInline, 8},
    {QVL_BROADCAST_START_EX, "QVL_BROADCAST_START_EX", true, kNo, 12 + 12 + 920},
    {QVL_VIEWER_START_EX, "QVL_VIEWER_START_EX", true, kNo, 32},
    {QVL_CHANNEL_INFO_EX, "QVL_CHANNEL_INFO_EX", false, kYes, 104 + 920},
    {QVL_REDIRECT_INFO_EX, "QVL_REDIRECT_INFO_EX", true, kYes, 4},
    {QVL_VIEWER_STOP_EX, "QVL_VIEWER_STOP_EX", true, kYes, 12},
    {QVL_LIST_REQ, "QVL_LIST_REQ", true, kNo, 4},
    {QVL_LIST_RES, "QVL_LIST_RES", false, kYes, 12},
    {QVL_SVC_REQ, "QVL_SVC_REQ", true, kYes, 16},
    {QVL_SVC_RES, "QVL_SVC_RES", true, kYes, 4},
    {QVL_SVC_ACK, "QVL_SVC_ACK", true, kYes, 4},
    {QVL_SVC_ADD, "QVL_SVC_ADD", true, kYes, 12},
    {QVL_SVC_DEL, "QVL_SVC_DEL", true, kYes, 8},
    {QVL_INFO_REQ, "QVL_INFO_REQ", true, kInline, 4},
    {QVL_INFO_RES, "QVL_INFO_RES", true, kYes, 8},
    {QVL_MEMBER_INFO, "QVL_MEMBER_INFO", true, kYes, 40},
    {QVL_SVC_STOP, "QVL_SVC_STOP", true, kYes, 0},
    {QVL_PEER_NOTIFY, "QVL_PEER_NOTIFY", true, kInline, 12},
    {QVL_MONITOR_REQ, "QVL_MONITOR_REQ", true, kYes, 8},
    {QVL_MONITOR_RES, "QVL_MONITOR_RES", true, kYes, 12},
    {QVL_MEMBER_LIST_REQ, "QVL_MEMBER_LIST_REQ", true, kYes, 4},
    {QVL_MEMBER_LIST_RES, "QVL_MEMBER_LIST_RES", true, kYes, 4},
    {QVL_CHANNEL_LIST_REQ, "QVL_CHANNEL_LIST_REQ", true, kNo, 12},
    {QVL_CHANNEL_LIST_RES, "QVL_CHANNEL_LIST_RES", false, kYes, 4},
    {QVL_PEER_NOTIFY_EX, "QVL_PEER_NOTIFY_EX", true, kInline, 16},
    {QVL_SVC_REQ_EX, "QVL_SVC_REQ_EX", true, kYes, 24},
    {QVL_SVC_ADD_EX, "QVL_SVC_ADD_EX", true, kYes, 20},
    {QVL_SVC_DEL_EX, "QVL_SVC_DEL_EX", true, kYes, 12},
    {QVL_LIST_REQ_EX, "QVL_LIST_REQ_EX", true, kNo, 8},
    {QVL_LIST_RES_EX, "QVL_LIST_RES_EX", false, kYes, 20},
    {QVL_MEMBER_INFO_EX, "QVL_MEMBER_INFO_EX", true, kYes, 140},
    {QVL_MEMBER_LIST_REQ_EX, "QVL_MEMBER_LIST_REQ_EX", true, kYes, 8},
    {QVL_MEMBER_LIST_RES_EX, "QVL_MEMBER_LIST_RES_EX", true, kYes, 4},
    {QVL_CHANNEL_LIST_REQ_EX, "QVL_CHANNEL_LIST_REQ_EX", true, kNo, 20},
    {QVL_CHANNEL_LIST_RES_EX, "QVL_CHANNEL_LIST_RES_EX", false, kYes, 4},
    {QVL_PEER_INFO, "QVL_PEER_INFO", false, kYes, 84},
    {QVL_SYS_NOTIFY, "QVL_SYS_NOTIFY", true, kYes, 16},
    {QVL_CONV_REQ, "QVL_CONV_REQ", true, kNo, 12},
    {QVL_CONV_RES, "QVL_CONV_RES", false, kYes, 8},
};
// Stops the build when an entry is added or lost without this count being changed too.
static_assert(std::size(kCodes) == 64);
// FindMessageCode searches by halving, which finds entries only in ascending code order; a new
// entry must go in at its numeric place, not at the end.
static_assert(std::is_sorted(std::begin(kCodes), std::end(kCodes),
                             [](const MessageCodeInfo& a, const MessageCodeInfo& b) { return a.code < b.code; }));

// Upper end of the range CheckMsgEx accepts. The table has far fewer entries than this, so a code
// can lie in range and still be unknown to FindMessageCode.
constexpr uint16_t kHighestCode = 265;

}  // namespace

// `length` counts the body alone, without the header. The reserved field is not set here and keeps
// what the header type gives it.
QVL_MSG_HEADER MakeHeader(uint16_t code, uint64_t chid, uint32_t length, uint8_t param, uint8_t version) {
  QVL_MSG_HEADER header;
  header.version = version;
  header.param = param;
  header.code = code;
  header.chid = chid;
  header.length = length;
  return header;
}

// Writes field by field rather than copying the struct, so padding and member layout cannot reach
// the wire. The offsets are version 0, param 1, code 2, reserved 4, chid 8 and length 16, 20 bytes
// together.
std::array<uint8_t, kHeaderSize> EncodeHeader(const QVL_MSG_HEADER& header) {
  BodyWriter writer;
  writer.U8(header.version);
  writer.U8(header.param);
  writer.U16(header.code);
  writer.U32(header.reserved);
  writer.U64(header.chid);
  writer.U32(header.length);
  std::vector<uint8_t> bytes = writer.Take();
  std::array<uint8_t, kHeaderSize> wire{};
  // The copy does not look at the array's end, so the widths written above must add up to
  // kHeaderSize.
  std::copy(bytes.begin(), bytes.end(), wire.begin());
  return wire;
}

// Fails only when fewer than kHeaderSize bytes are there; bytes after the header are ignored and
// no value is judged. The reads are chained in wire order, the same order EncodeHeader writes, and
// must change together with it.
std::optional<QVL_MSG_HEADER> DecodeHeader(std::span<const uint8_t> wire) {
  BodyReader reader(wire);
  QVL_MSG_HEADER header;
  if (!reader.Has(kHeaderSize) || !reader.U8(header.version) || !reader.U8(header.param) || !reader.U16(header.code) ||
      !reader.U32(header.reserved) || !reader.U64(header.chid) || !reader.U32(header.length)) {
    return std::nullopt;
  }
  return header;
}

// The first failed test decides the answer, so a header with both a wrong version and a bad code
// reports the version.
uint32_t CheckMsgEx(uint64_t expected_chid, const QVL_MSG_HEADER* header, uint8_t expected_version,
                    uint32_t payload_limit) {
  if (header == nullptr) return kResultInvalidArgument;
  if (header->version != expected_version) return kResultWrongVersion;
  // One comparison covers both ends of 1 to 265. Code 0 wraps to 65535 and is refused, 265 becomes
  // 264 and passes, 266 becomes 265 and is refused. Without the cast the subtraction is done as
  // int, 0 gives -1, and code 0 would pass.
  if (static_cast<uint16_t>(header->code - 1) > kHighestCode - 1) return kResultInvalidHeader;
  // kAnyChannel on either side matches everything; a mismatch needs two specific channels that
  // differ.
  if (expected_chid != kAnyChannel && header->chid != kAnyChannel && header->chid != expected_chid) {
    return kResultInvalidHeader;
  }
  // A length equal to the limit is accepted. The body itself is not seen here; DecodeMessage
  // compares its size with this length.
  if (header->length > payload_limit) return kResultInvalidHeader;
  return kResultOk;
}

std::span<const MessageCodeInfo> MessageCodes() { return kCodes; }

// The answer points into the constant table, so it stays valid for the whole run and is not the
// caller's to free. Null means the code is not in the table.
const MessageCodeInfo* FindMessageCode(uint16_t code) {
  auto it = std::lower_bound(std::begin(kCodes), std::end(kCodes), code,
                             [](const MessageCodeInfo& info, uint16_t value) { return info.code < value; });
  // The search stops at the first entry not below `code`. For a code in a gap that is the next
  // higher entry, hence the equality test; for one above the last entry it is the end, which must
  // be ruled out before reading it.
  return it != std::end(kCodes) && it->code == code ? &*it : nullptr;
}

}  // namespace qvl
