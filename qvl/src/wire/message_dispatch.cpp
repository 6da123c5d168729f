/*
 * Turns a header and body into a typed record, and a record back into message bytes. On the way
 * in, DecodeMessage checks code and lengths against the table of message codes, then ParseByCode
 * picks the record type and that type's ParseBody does the reading. On the way out, BuildMessage
 * compares the code with the record's own, encodes the body first because the header needs its
 * length, and joins the two. The functions share no state, so calls are independent of each other.
 */
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

// Stores the record in `out` whatever the result, so a list cut short still hands over the entries
// its parser kept. A parser that stores nothing on failure, such as the one for MemberInfoBody,
// leaves a default record of the right type there; callers must therefore look at the result, not
// at which alternative is held.
template <typename Body>
uint32_t Parse(std::span<const uint8_t> body, MessageBody& out) {
  Body record;
  uint32_t result = ParseBody(body, record);
  out = std::move(record);
  return result;
}

// Expects a code found in the table and a body no shorter than its fixed part; DecodeMessage
// checks both. A new record type needs a case here as well as a place in MessageBody, or its
// messages come out as RawBody.
uint32_t ParseByCode(uint16_t code, std::span<const uint8_t> body, MessageBody& out) {
  switch (code) {
    case QvlMsg::ALERT: return Parse<AlertBody>(body, out);
    case QvlMsg::QVL_VIEWER_START: return Parse<ViewerStartBody>(body, out);
    case QvlMsg::QVL_VIEWER_START_EX: return Parse<ViewerStartExBody>(body, out);
    case QvlMsg::QVL_VIEWER_STOP: return Parse<ViewerStopBody>(body, out);
    case QvlMsg::QVL_VIEWER_STOP_EX: return Parse<ViewerStopExBody>(body, out);
    case QvlMsg::QVL_SYS_NOTIFY: return Parse<SysNotifyBody>(body, out);
    case QvlMsg::QVL_CONV_REQ: return Parse<ConvReqBody>(body, out);
    case QvlMsg::QVL_CONV_RES: return Parse<ConvResBody>(body, out);
    case QvlMsg::QVL_IP_INFO_REQ: return Parse<IpInfoReqBody>(body, out);
    case QvlMsg::QVL_IP_INFO_RES: return Parse<IpInfoResBody>(body, out);
    case QvlMsg::NEG_START_EX: return Parse<NegStartExBody>(body, out);
    case QvlMsg::NEG_ON: return Parse<NegOnBody>(body, out);
    case QvlMsg::NEG_UPLOAD_REQ: return Parse<NegUploadReqBody>(body, out);
    case QvlMsg::NEG_ACK: return Parse<NegAckBody>(body, out);
    case QvlMsg::QVL_LIST_REQ: return Parse<ListReqBody>(body, out);
    case QvlMsg::QVL_LIST_REQ_EX: return Parse<ListReqExBody>(body, out);
    case QvlMsg::QVL_LIST_RES: return Parse<ListResBody>(body, out);
    case QvlMsg::QVL_LIST_RES_EX: return Parse<ListResExBody>(body, out);
    case QvlMsg::QVL_REDIRECT_INFO: return Parse<RedirectInfoBody>(body, out);
    case QvlMsg::QVL_REDIRECT_INFO_EX: return Parse<RedirectInfoExBody>(body, out);
    case QvlMsg::QVL_CHANNEL_LIST_REQ: return Parse<ChannelListReqBody>(body, out);
    case QvlMsg::QVL_CHANNEL_LIST_REQ_EX: return Parse<ChannelListReqExBody>(body, out);
    case QvlMsg::QVL_CHANNEL_LIST_RES: return Parse<ChannelListResBody>(body, out);
    case QvlMsg::QVL_CHANNEL_LIST_RES_EX: return Parse<ChannelListResExBody>(body, out);
    case QvlMsg::QVL_INFO_REQ: return Parse<InfoReqBody>(body, out);
    case QvlMsg::QVL_INFO_RES: return Parse<InfoResBody>(body, out);
    case QvlMsg::QVL_MEMBER_LIST_REQ: return Parse<MemberListReqBody>(body, out);
    case QvlMsg::QVL_MEMBER_LIST_REQ_EX: return Parse<MemberListReqExBody>(body, out);
    case QvlMsg::QVL_MEMBER_LIST_RES: return Parse<MemberListResBody>(body, out);
    case QvlMsg::QVL_MEMBER_LIST_RES_EX: return Parse<MemberListResExBody>(body, out);
    case QvlMsg::QVL_CHANNEL_INFO: return Parse<wire::ChannelInfoBody>(body, out);
    case QvlMsg::QVL_CHANNEL_INFO_EX: return Parse<wire::ChannelInfoExBody>(body, out);
    case QvlMsg::QVL_BROADCAST_START: return Parse<wire::BroadcastStartBody>(body, out);
    case QvlMsg::QVL_BROADCAST_START_EX: return Parse<wire::BroadcastStartExBody>(body, out);
    case QvlMsg::QVL_BROADCAST_INFO: return Parse<wire::BroadcastInfoMessage>(body, out);
    case QvlMsg::QVL_BROADCAST_STOP_EX: return Parse<wire::BroadcastStopExBody>(body, out);
    case QvlMsg::QVL_CHANNEL_ID_REQ: return Parse<wire::ChannelIdReqBody>(body, out);
    case QvlMsg::QVL_CHANNEL_ID_REQ_EX: return Parse<wire::ChannelIdReqExBody>(body, out);
    case QvlMsg::QVL_CHANNEL_ID_RES: return Parse<wire::ChannelIdResBody>(body, out);
    case QvlMsg::QVL_CHANNEL_ID_RES_EX: return Parse<wire::ChannelIdResExBody>(body, out);
    case QvlMsg::QVL_SVC_REQ: return Parse<SvcReqBody>(body, out);
    case QvlMsg::QVL_SVC_REQ_EX: return Parse<SvcReqExBody>(body, out);
    case QvlMsg::QVL_SVC_RES: return Parse<SvcResBody>(body, out);
    case QvlMsg::QVL_SVC_ACK: return Parse<SvcAckBody>(body, out);
    case QvlMsg::QVL_SVC_STOP: return Parse<SvcStopBody>(body, out);
    case QvlMsg::QVL_MEMBER_INFO: return Parse<MemberInfoBody>(body, out);
    case QvlMsg::QVL_MEMBER_INFO_EX: return Parse<MemberInfoExBody>(body, out);
    case QvlMsg::QVL_PEER_NOTIFY: return Parse<PeerNotifyBody>(body, out);
    case QvlMsg::QVL_PEER_NOTIFY_EX: return Parse<PeerNotifyExBody>(body, out);
    case QvlMsg::QVL_PEER_INFO: return Parse<PeerInfoBody>(body, out);
    case QvlMsg::QVL_SVC_ADD: return Parse<SvcAddBody>(body, out);
    case QvlMsg::QVL_SVC_ADD_EX: return Parse<SvcAddExBody>(body, out);
    case QvlMsg::QVL_SVC_DEL: return Parse<SvcDelBody>(body, out);
    case QvlMsg::QVL_SVC_DEL_EX: return Parse<SvcDelExBody>(body, out);
    default:
      // Reached by codes that are in the table but have no case above, such as QVL_VIDEO_DATA or
      // QVL_MONITOR_REQ. The bytes are copied, so the result does not depend on the caller's
      // buffer staying alive.
      out = RawBody{std::vector<uint8_t>(body.begin(), body.end())};
      return kResultOk;
  }
}

}  // namespace

DecodeResult DecodeMessage(const QVL_MSG_HEADER& header, std::span<const uint8_t> body) {
  DecodeResult decoded;
  // Set before the checks, so a refused message still reports its header; its body is then an
  // empty RawBody, the variant's first alternative.
  decoded.message.header = header;
  const MessageCodeInfo* info = FindMessageCode(header.code);
  // This test has to come first, since the length test below reads info->fixed_size.
  if (info == nullptr) {
    decoded.result = kResultUnexpectedMessage;
  } else if (header.length > kPayloadLimit) {
    decoded.result = kResultInvalidHeader;
  } else if (body.size() != header.length || body.size() < info->fixed_size) {
    // QVL_SVC_REQ has a fixed part of 16: a 12-byte body fails here even when the header also says
    // 12, and so does a 16-byte body under a header that says 20.
    decoded.result = kResultInvalidLength;
  } else {
    decoded.result = ParseByCode(header.code, body, decoded.message.body);
  }
  return decoded;
}

// The alternative held decides the code through its kCode constant. The 0 for RawBody can stand
// for "no code of its own" because CheckMsgEx refuses 0 as a message code.
uint16_t CodeOf(const MessageBody& body) {
  return std::visit(
      [](const auto& record) -> uint16_t {
        using Body = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Body, RawBody>) {
          return 0;
        } else {
          return Body::kCode;
        }
      },
      body);
}

std::vector<uint8_t> EncodeBody(const MessageBody& body) {
  BodyWriter writer;
  std::visit(
      [&writer](const auto& record) {
        using Body = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Body, RawBody>) {
          // Only the pointer type changes for the writer's text interface; the explicit size keeps
          // zero bytes inside the data from ending it.
          writer.Bytes(std::string_view(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size()));
        } else {
          // Two arguments select the overload for the concrete record type, not this function, so
          // there is no recursion. Each alternative but RawBody needs such an overload, or the
          // visit does not compile.
          EncodeBody(record, writer);
        }
      },
      body);
  return writer.Take();
}

uint32_t BuildMessage(uint16_t code, uint64_t chid, const MessageBody& body, std::vector<uint8_t>& out, uint8_t param,
                      uint8_t version, uint32_t payload_limit) {
  uint16_t own = CodeOf(body);
  // An own code of 0 means RawBody, which goes out under the caller's code unchecked.
  if (own != 0 && own != code) return kResultUnexpectedMessage;
  std::vector<uint8_t> bytes = EncodeBody(body);
  if (bytes.size() > payload_limit) return kResultInvalidLength;
  // The cast loses nothing: the size was just held to payload_limit, itself a 32-bit value.
  auto header = EncodeHeader(MakeHeader(code, chid, static_cast<uint32_t>(bytes.size()), param, version));
  // The first write to `out`, after the last check that can refuse the message. assign drops
  // earlier contents, so a buffer can be reused. A MemberInfoBody without attribute bit 12 gives
  // 20 header bytes and 40 body bytes, 60 in all.
  out.assign(header.begin(), header.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return kResultOk;
}

}  // namespace qvl
