/*
 * Turns the channel information reply, the broadcast start, the description update and the stop
 * and channel id messages into body bytes and back. Both forms of a reply or a start share one
 * parser and one writer, which take a BlockForm and pass it on to the channel info block that ends
 * the body. The reply and start parsers fill a local and assign the output last, so a failed parse
 * leaves the caller's value as it was. Builders that return a result clear the body first and
 * check its finished size; the EncodeBody overloads only append.
 */
#include "wire/broadcast_messages.h"

#include <arpa/inet.h>

#include <cstring>

#include "wire/message_framing.h"
#include "wire/peer_list.h"
#include "wire/qvl_string.h"

namespace qvl::wire {

namespace {


// Addresses from the wire are taken only as numeric literals of their family.
std::string NumericAddress(std::string text, int family) {
  // A text that is not such a literal becomes empty instead of failing the parse, so one bad
  // address does not cost the rest of the message.
  return IsNumericAddress(text, family) ? text : std::string();
}

// A built body, or none past the payload limit.
uint32_t FinishBody(BodyWriter& writer, std::vector<uint8_t>& body) {
  // Take moves the bytes out, so the writer must not be used for this body again.
  body = writer.Take();
  // A body of exactly kPayloadLimit bytes still passes; one byte more is refused and leaves `body`
  // empty.
  if (body.size() > kPayloadLimit) {
    body.clear();
    return kResultInvalidHeader;
  }
  return 0;
}

// The lead before the block is 8+8+8+16+64 = 104 bytes in the current form and 4 times 4 = 16 in
// the older one. Bytes behind the block are not looked at.
uint32_t ParseReply(std::span<const uint8_t> body, BlockForm form, ChannelInfoReply& out) {
  BodyReader cursor(body);
  ChannelInfoReply reply;
  if (form == BlockForm::kCurrent) {
    std::string ipv4, ipv6;
    // The chain stops at the first field that does not fit. Ids read before that point are lost
    // with the local reply.
    if (!cursor.U64(reply.ids.parentChannelId) || !cursor.U64(reply.ids.rootChannelId) ||
        !cursor.U64(reply.ids.sessionId) || !cursor.Text(kIpv4TextField, ipv4) || !cursor.Text(kIpv6TextField, ipv6)) {
      return kResultInvalidLength;
    }
    reply.ipv4 = NumericAddress(std::move(ipv4), 4);
    reply.ipv6 = NumericAddress(std::move(ipv6), 6);
  } else {
    std::span<const uint8_t> text;
    // U32 needs 32-bit targets and the reply's ids have 64 bits, so the values pass through locals
    // and widen with a zero high half.
    uint32_t parent = 0, root = 0, session = 0;
    if (!cursor.U32(parent) || !cursor.U32(root) || !cursor.U32(session) || !cursor.Bytes(4, text)) {
      return kResultInvalidLength;
    }
    reply.ids = {parent, root, session};
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, text.data(), dotted, sizeof dotted);
    reply.ipv4 = dotted;
  }
  // The block starts where the lead ended, so it can only be read after every field above; its own
  // error code is passed on unchanged.
  if (uint32_t result = ParseChannelInfoBlock(cursor, form, reply.block); result != 0) return result;
  out = std::move(reply);
  return 0;
}

// The plain form sends an IPv4 text that is not a numeric literal as 0.0.0.0.
void WriteReply(BlockForm form, const SessionIds& ids, std::string_view ipv4, std::string_view ipv6,
                const QVL_CHANNEL_INFO& info, std::string_view extension, BodyWriter& writer) {
  // Here the address texts go out as given, cut to their fields. It is the reader that drops texts
  // which are not numeric.
  if (form == BlockForm::kCurrent) {
    writer.U64(ids.parentChannelId);
    writer.U64(ids.rootChannelId);
    writer.U64(ids.sessionId);
    writer.Text(ipv4, kIpv4TextField);
    writer.Text(ipv6, kIpv6TextField);
  } else {
    // The older form keeps the low 32 bits of each id: 0x100000005 goes out as 5.
    writer.U32(static_cast<uint32_t>(ids.parentChannelId));
    writer.U32(static_cast<uint32_t>(ids.rootChannelId));
    writer.U32(static_cast<uint32_t>(ids.sessionId));
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    // It stores the address in network order, so the four bytes are appended as they stand.
    unsigned char address[4] = {};
    if (inet_pton(AF_INET, std::string(ipv4).c_str(), address) != 1) std::memset(address, 0, sizeof address);
    writer.Bytes(address);
  }
  WriteChannelInfoBlock(info, form, extension, writer);
}

// Fields put through `io` and the block written straight to `writer` land in one body, so the
// order of the calls is the order on the wire and must match ParseStart.
void WriteStart(BlockForm form, uint64_t rootChannelId, std::string_view cookie, std::string_view password,
                const QVL_CHANNEL_INFO& info, std::string_view extension, BodyWriter& writer) {
  FieldWriter io(writer);
  if (form == BlockForm::kCurrent) {
    io.U64(rootChannelId);
  } else {
    io.U32(static_cast<uint32_t>(rootChannelId));
  }
  io.LengthPrefixed(cookie);
  io.Password(password);
  WriteChannelInfoBlock(info, form, extension, writer);
}

// The views passed in must not point into `body`, because it is cleared before they are read.
uint32_t BuildStart(BlockForm form, uint64_t rootChannelId, std::string_view cookie, std::string_view password,
                    const QVL_CHANNEL_INFO& info, std::string_view extension, std::vector<uint8_t>& body) {
  body.clear();
  // A cookie that is too long by itself is refused before it is copied; FinishBody then checks the
  // whole body, in which the other fields count too.
  if (cookie.size() > kPayloadLimit) return kResultInvalidHeader;
  BodyWriter writer;
  WriteStart(form, rootChannelId, cookie, password, info, extension, writer);
  return FinishBody(writer, body);
}

// `io` and `cursor` walk the same body: the block parser goes on from where the last field read
// through `io` ended.
uint32_t ParseStart(std::span<const uint8_t> body, BlockForm form, BroadcastStart& out) {
  BodyReader cursor(body);
  FieldReader io(cursor);
  BroadcastStart start;
  if (form == BlockForm::kCurrent) {
    io.U64(start.rootChannelId);
  } else {
    // The older form's id has 32 bits and is zero-extended into the 64-bit field.
    uint32_t root = 0;
    io.U32(root);
    start.rootChannelId = root;
  }
  io.LengthPrefixed(start.cookie);
  io.Password(start.password);
  // One check covers all the reads above. It has to come before the block, whose start depends on
  // the cookie's length.
  if (!io.ok()) return kResultInvalidLength;
  if (uint32_t result = ParseChannelInfoBlock(cursor, form, start.block); result != 0) return result;
  out = std::move(start);
  return 0;
}

// A one-field body's field, set only when the body holds it.
template <typename Body, typename Field, typename Value>
uint32_t ParseField(std::span<const uint8_t> body, Field Body::*field, Value& value) {
  // Body is deduced from the member pointer and selects the ParseBody overload. Value may be wider
  // than the field: the 32-bit id of ChannelIdResBody lands in a uint64_t with a zero high half.
  Body read;
  uint32_t result = ParseBody(body, read);
  if (result == kResultOk) value = read.*field;
  return result;
}

// Used for bodies of one 4-byte or 8-byte field, so there is no size check and no result to
// return.
template <typename Body>
std::vector<uint8_t> Encoded(const Body& body) {
  BodyWriter writer;
  EncodeBody(body, writer);
  return writer.Take();
}

}  // namespace

uint32_t ParseChannelInfoEx(std::span<const uint8_t> body, ChannelInfoReply& out) {
  return ParseReply(body, BlockForm::kCurrent, out);
}

uint32_t ParseChannelInfo(std::span<const uint8_t> body, ChannelInfoReply& out) {
  return ParseReply(body, BlockForm::kOlder, out);
}

// On failure `body` is left empty, not partly written.
uint32_t BuildChannelInfoEx(const SessionIds& ids, std::string_view ipv4, std::string_view ipv6,
                            const QVL_CHANNEL_INFO& info, std::string_view extension, std::vector<uint8_t>& body) {
  body.clear();
  BodyWriter writer;
  WriteReply(BlockForm::kCurrent, ids, ipv4, ipv6, info, extension, writer);
  return FinishBody(writer, body);
}

uint32_t BuildChannelInfo(const SessionIds& ids, std::string_view ipv4, const QVL_CHANNEL_INFO& info,
                          std::string_view extension, std::vector<uint8_t>& body) {
  body.clear();
  BodyWriter writer;
  // The older form has no IPv6 field, so WriteReply ignores the empty view passed for it.
  WriteReply(BlockForm::kOlder, ids, ipv4, {}, info, extension, writer);
  return FinishBody(writer, body);
}

uint32_t BuildBroadcastStartEx(uint64_t rootChannelId, std::string_view cookie, std::string_view password,
                               const QVL_CHANNEL_INFO& info, std::string_view extension, std::vector<uint8_t>& body) {
  return BuildStart(BlockForm::kCurrent, rootChannelId, cookie, password, info, extension, body);
}

// The id is taken in 64 bits like that of the other form, but only its low 32 bits are sent.
uint32_t BuildBroadcastStart(uint64_t rootChannelId, std::string_view cookie, std::string_view password,
                             const QVL_CHANNEL_INFO& info, std::string_view extension, std::vector<uint8_t>& body) {
  return BuildStart(BlockForm::kOlder, rootChannelId, cookie, password, info, extension, body);
}

uint32_t ParseBroadcastStartEx(std::span<const uint8_t> body, BroadcastStart& out) {
  return ParseStart(body, BlockForm::kCurrent, out);
}

uint32_t ParseBroadcastStart(std::span<const uint8_t> body, BroadcastStart& out) {
  return ParseStart(body, BlockForm::kOlder, out);
}

uint8_t BroadcastStartParam(int32_t subStreamCount) {
  // The clamp comes before the cast, which would turn -1 into 255. So -1 gives 0, 8 gives 8 and 40
  // gives 32.
  if (subStreamCount <= 0) return 0;
  return static_cast<uint8_t>(subStreamCount < 32 ? subStreamCount : 32);
}

uint32_t BuildBroadcastInfo(uint32_t sequence, std::string_view text, std::vector<uint8_t>& body) {
  body.clear();
  // Refuses an oversized text before it is copied into the message. A text of exactly
  // kPayloadLimit bytes passes here, but the sequence and the length in front of it push the body
  // over the limit and FinishBody refuses it.
  if (text.size() > kPayloadLimit) return kResultInvalidHeader;
  BodyWriter writer;
  EncodeBody(BroadcastInfoMessage{sequence, std::string(text)}, writer);
  return FinishBody(writer, body);
}

uint32_t ParseBroadcastInfo(std::span<const uint8_t> body, BroadcastInfoMessage& out) { return ParseBody(body, out); }

namespace {

// A number field: absent, or its leading decimal number saturated to the type.
template <typename Integer>
std::optional<Integer> FindNumber(const CQVLString& fields, std::u16string_view key) {
  // Has tells a missing key from one without a number: the first gives nullopt, the second 0.
  if (!fields.Has(key)) return std::nullopt;
  Integer number = 0;
  fields.GetValue(key, &number);
  return number;
}

// A text field: absent, or its decoded bytes up to a decoded zero byte.
std::optional<std::string> FindText(const CQVLString& fields, std::u16string_view key) {
  // A key with nothing after its "=" gives an empty string, not nullopt, so a cleared title
  // differs from one left alone.
  if (!fields.Has(key)) return std::nullopt;
  std::string text;
  fields.GetStringUTF8(key, &text);
  return text;
}

}  // namespace

// Only fields that are set produce a key, in the order of the calls below. With cat 5 and an empty
// but set title the text carries CAT and TITLE and none of the other ten keys.
std::string FormatBroadcastInfoText(const BroadcastInfo& info) {
  CQVLString fields;
  const auto number = [&fields](std::u16string_view key, const auto& value) {
    // This tests whether the optional is set, not its number, so a 0 is sent too. The braces widen
    // int32_t to int64_t and would not compile for a narrowing type.
    if (value) fields.SetValue(key, int64_t{*value});
  };
  // A text that is there goes out even when empty: the reader then clears its field.
  const auto text = [&fields](std::string_view key, const std::optional<std::string>& value) {
    if (value) fields.SetStringUTF8(key, *value, false);
  };
  number(u"CAT", info.cat);
  number(u"MV", info.maxVw);
  number(u"MAXWARNING", info.maxWarning);
  number(u"BOPT", info.bropt);
  number(u"RESHOR", info.resH);
  number(u"RESVER", info.resV);
  number(u"QUALITYV", info.qV);
  number(u"FPS", info.fps);
  number(u"PLAYLIST", info.playlist);
  text("TITLE", info.title);
  text("DESC", info.desc);
  text("PWD", info.password);
  return fields.text();
}

// Each key is looked up on its own, so the order of the pieces does not matter, and no text is
// rejected: what is not found stays unset.
BroadcastInfo ParseBroadcastInfoText(std::string_view text) {
  const CQVLString fields{std::string(text)};
  BroadcastInfo info;
  info.cat = FindNumber<int32_t>(fields, u"CAT");
  info.maxVw = FindNumber<int32_t>(fields, u"MV");
  info.maxWarning = FindNumber<int32_t>(fields, u"MAXWARNING");
  // Read in 64 bits, unlike the other numbers, which saturate at 32: "MV=3000000000" gives
  // 2147483647.
  info.bropt = FindNumber<int64_t>(fields, u"BOPT");
  info.resH = FindNumber<int32_t>(fields, u"RESHOR");
  info.resV = FindNumber<int32_t>(fields, u"RESVER");
  info.qV = FindNumber<int32_t>(fields, u"QUALITYV");
  info.fps = FindNumber<int32_t>(fields, u"FPS");
  info.playlist = FindNumber<int32_t>(fields, u"PLAYLIST");
  info.title = FindText(fields, u"TITLE");
  info.desc = FindText(fields, u"DESC");
  info.password = FindText(fields, u"PWD");
  return info;
}

std::vector<uint8_t> BuildBroadcastStopEx(uint32_t stopError) { return Encoded(BroadcastStopExBody{stopError}); }

// On a short body `stopError` keeps the value the caller put there.
uint32_t ParseBroadcastStopEx(std::span<const uint8_t> body, uint32_t& stopError) {
  return ParseField(body, &BroadcastStopExBody::stopError, stopError);
}

std::vector<uint8_t> BuildChannelIdRequest(uint32_t options) { return Encoded(ChannelIdReqBody{options}); }

uint32_t ParseChannelIdRequest(std::span<const uint8_t> body, uint32_t& options) {
  return ParseField(body, &ChannelIdReqBody::options, options);
}

std::vector<uint8_t> BuildChannelIdResponse(uint32_t rootChannelId) { return Encoded(ChannelIdResBody{rootChannelId}); }

std::vector<uint8_t> BuildChannelIdResponseEx(uint64_t rootChannelId) {
  return Encoded(ChannelIdResExBody{rootChannelId});
}

// The wire field has 32 bits; ParseField widens it, so callers handle both response forms with one
// id type.
uint32_t ParseChannelIdResponse(std::span<const uint8_t> body, uint64_t& rootChannelId) {
  return ParseField(body, &ChannelIdResBody::rootChannelId, rootChannelId);
}

uint32_t ParseChannelIdResponseEx(std::span<const uint8_t> body, uint64_t& rootChannelId) {
  return ParseField(body, &ChannelIdResExBody::rootChannelId, rootChannelId);
}

// The body type adds only its message code to ChannelInfoReply, so it binds to the reply parser's
// output as a base reference.
uint32_t ParseBody(std::span<const uint8_t> body, ChannelInfoExBody& out) { return ParseChannelInfoEx(body, out); }
void EncodeBody(const ChannelInfoExBody& in, BodyWriter& out) {
  // value_or returns a temporary string that lives until the call ends, long enough for the view
  // made from it. A missing extension is written like an empty one.
  WriteReply(BlockForm::kCurrent, in.ids, in.ipv4, in.ipv6, in.block.info.get(), in.block.extension.value_or(""), out);
}

uint32_t ParseBody(std::span<const uint8_t> body, ChannelInfoBody& out) { return ParseChannelInfo(body, out); }
void EncodeBody(const ChannelInfoBody& in, BodyWriter& out) {
  // The older form has no place for in.ipv6, so it is not sent.
  WriteReply(BlockForm::kOlder, in.ids, in.ipv4, {}, in.block.info.get(), in.block.extension.value_or(""), out);
}

uint32_t ParseBody(std::span<const uint8_t> body, BroadcastStartExBody& out) {
  return ParseBroadcastStartEx(body, out);
}
void EncodeBody(const BroadcastStartExBody& in, BodyWriter& out) {
  // Appends behind whatever `out` already holds and does not check the cookie's size, unlike
  // BuildStart.
  WriteStart(BlockForm::kCurrent, in.rootChannelId, in.cookie, in.password, in.block.info.get(),
             in.block.extension.value_or(""), out);
}

uint32_t ParseBody(std::span<const uint8_t> body, BroadcastStartBody& out) { return ParseBroadcastStart(body, out); }
void EncodeBody(const BroadcastStartBody& in, BodyWriter& out) {
  WriteStart(BlockForm::kOlder, in.rootChannelId, in.cookie, in.password, in.block.info.get(),
             in.block.extension.value_or(""), out);
}

}  // namespace qvl::wire
