// The receive path's one decoder: a checked header and its body in, the parsed record of
// that code out. Bodies another layer reads (media records and the peer-tree messages) and
// the empty broadcast stop and block come out as RawBody once their fixed part is there.
// Nothing is read past the body.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "wire/bandwidth_test_messages.h"
#include "wire/broadcast_messages.h"
#include "wire/channel_list_messages.h"
#include "wire/info_messages.h"
#include "wire/member_info_messages.h"
#include "wire/member_list_messages.h"
#include "wire/message_framing.h"
#include "wire/peer_list.h"
#include "wire/peer_notify_messages.h"
#include "wire/redirection.h"
#include "wire/stream_service_messages.h"
#include "wire/viewer_session_messages.h"

namespace qvl {

struct RawBody {
  std::vector<uint8_t> bytes;
  bool operator==(const RawBody&) const = default;
};

using MessageBody =
    std::variant<RawBody, AlertBody, ViewerStartBody, ViewerStartExBody, ViewerStopBody, ViewerStopExBody,
                 SysNotifyBody, ConvReqBody, ConvResBody, IpInfoReqBody, IpInfoResBody, NegStartExBody, NegOnBody, NegUploadReqBody, NegAckBody, ListReqBody,
                 ListReqExBody, ListResBody, ListResExBody, RedirectInfoBody, RedirectInfoExBody, ChannelListReqBody,
                 ChannelListReqExBody, ChannelListResBody, ChannelListResExBody, InfoReqBody, InfoResBody,
                 MemberListReqBody, MemberListReqExBody, MemberListResBody, MemberListResExBody, wire::ChannelInfoBody,
                 wire::ChannelInfoExBody, wire::BroadcastStartBody, wire::BroadcastStartExBody,
                 wire::BroadcastInfoMessage, wire::BroadcastStopExBody, wire::ChannelIdReqBody,
                 wire::ChannelIdReqExBody, wire::ChannelIdResBody, wire::ChannelIdResExBody, SvcReqBody, SvcReqExBody,
                 SvcResBody, SvcAckBody, SvcStopBody, SvcAddBody, SvcAddExBody, SvcDelBody, SvcDelExBody,
                 MemberInfoBody, MemberInfoExBody, PeerNotifyBody, PeerNotifyExBody, PeerInfoBody>;

struct DecodedMessage {
  QVL_MSG_HEADER header;
  MessageBody body;
};

struct DecodeResult {
  // 0; kResultUnexpectedMessage for a code the protocol does not have; kResultInvalidHeader
  // for a length over the payload limit; kResultInvalidLength when the body differs from the
  // header's length, is shorter than the code's fixed part or a count inside it does not
  // fit; kResultNoMemory when a channel information block's media types cannot be stored.
  uint32_t result = kResultOk;
  // The record, also where a channel list ends early (the entries read before the cut).
  DecodedMessage message;
};

DecodeResult DecodeMessage(const QVL_MSG_HEADER& header, std::span<const uint8_t> body);

// The code a record is sent under; RawBody has none of its own (0).
uint16_t CodeOf(const MessageBody& body);
std::vector<uint8_t> EncodeBody(const MessageBody& body);

// Header and body in one buffer. The header's length is the body's; `code` must be the
// record's own (any code for RawBody). kResultUnexpectedMessage for another code, kResultInvalidLength
// for a body over the payload limit; `out` is left as it was on failure.
uint32_t BuildMessage(uint16_t code, uint64_t chid, const MessageBody& body, std::vector<uint8_t>& out,
                      uint8_t param = 0, uint8_t version = kProtocolVersion, uint32_t payload_limit = kPayloadLimit);

}  // namespace qvl
