#include "wire/peer_notify_messages.h"

namespace qvl {
namespace {

template <typename Notify, typename SessionId>
uint32_t ParseNotify(std::span<const uint8_t> body, Notify& out) {
  BodyReader reader(body);
  SessionId session_id = 0;
  uint32_t event = 0;
  uint32_t length = 0;
  std::string text;
  bool have_id = false;
  if constexpr (sizeof(SessionId) == 8) {
    have_id = reader.U64(session_id);
  } else {
    have_id = reader.U32(session_id);
  }
  if (!have_id || !reader.U32(event) || !reader.U32(length) || !reader.Bytes(length, text)) {
    return kResultInvalidLength;
  }
  out.session_id = session_id;
  out.event = event;
  out.text = std::move(text);
  return kResultOk;
}

}  // namespace

uint32_t ParseBody(std::span<const uint8_t> body, PeerNotifyBody& out) {
  return ParseNotify<PeerNotifyBody, uint32_t>(body, out);
}

void EncodeBody(const PeerNotifyBody& in, BodyWriter& out) {
  out.U32(in.session_id);
  out.U32(in.event);
  out.U32(static_cast<uint32_t>(in.text.size()));
  out.Bytes(in.text);
}

uint32_t ParseBody(std::span<const uint8_t> body, PeerNotifyExBody& out) {
  return ParseNotify<PeerNotifyExBody, uint64_t>(body, out);
}

void EncodeBody(const PeerNotifyExBody& in, BodyWriter& out) {
  out.U64(in.session_id);
  out.U32(in.event);
  out.U32(static_cast<uint32_t>(in.text.size()));
  out.Bytes(in.text);
}

uint32_t ParseBody(std::span<const uint8_t> body, PeerInfoBody& out) {
  BodyReader reader(body);
  if (!reader.Has(kPeerInfoLength)) return kResultInvalidLength;
  PeerInfoBody read;
  reader.U32(read.option);
  reader.Text(kIpv4TextField, read.ipv4);
  reader.Text(kIpv6TextField, read.ipv6);
  out = std::move(read);
  return kResultOk;
}

void EncodeBody(const PeerInfoBody& in, BodyWriter& out) {
  out.U32(in.option);
  out.Text(in.ipv4, kIpv4TextField);
  out.Text(in.ipv6, kIpv6TextField);
}

CQVLString MakePeerNotifyText(const PeerNotifyFields& fields, bool ex) {
  CQVLString text;
  text.SetValue(u"BWUP", fields.upload_kbps);
  text.SetValue(u"BWDN", fields.download_kbps);
  if (fields.full_streams) text.SetValue(u"NSERVING", *fields.full_streams);
  if (!ex) {
    text.SetValue(u"ID", fields.user_id, true);
    text.SetValue(u"NICKNAME", fields.nickname, true);
  }
  text.SetValue(u"ATTR", static_cast<int64_t>(fields.attribute));
  text.SetValue(u"PORT", uint32_t{fields.port});
  if (fields.server_streams) text.SetValue(u"SVRSTREAM", *fields.server_streams);
  text.SetValue(u"DEPTH", fields.depth);
  if (fields.current_users) text.SetValue(u"NCURRENT", *fields.current_users);
  text.SetValue(u"USTAT", fields.quality);
  text.SetValue(u"ISPINDEX", fields.isp_index);
  if (ex && !fields.ipv6_enabled) text.SetValue(u"IPV6", u"", false);
  return text;
}

}  // namespace qvl
