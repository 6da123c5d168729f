#include "wire/viewer_session_messages.h"

namespace qvl {
namespace {

std::string_view PasswordBytes(const std::string& password) {
  return std::string_view(password).substr(0, kPasswordBytes);
}

// The cookie, password, bandwidth and port that both viewer-start forms begin with.
template <typename Start>
bool ReadStartHead(BodyReader& reader, Start& out) {
  uint32_t cookie_length = 0;
  return reader.U32(cookie_length) && reader.Bytes(cookie_length, out.cookie) &&
         reader.Text(kPasswordField, out.password) && reader.U32(out.up_bandwidth) && reader.U16(out.port);
}

template <typename Start>
void WriteStartHead(const Start& in, BodyWriter& out) {
  out.U32(static_cast<uint32_t>(in.cookie.size()));
  out.Bytes(in.cookie);
  out.Text(PasswordBytes(in.password), kPasswordField);
  out.U32(in.up_bandwidth);
  out.U16(in.port);
}

}  // namespace

uint32_t ParseBody(std::span<const uint8_t> body, AlertBody& out) {
  BodyReader reader(body);
  return reader.U32(out.alert_code) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const AlertBody& in, BodyWriter& out) { out.U32(in.alert_code); }

uint32_t ParseBody(std::span<const uint8_t> body, ViewerStartExBody& out) {
  BodyReader reader(body);
  uint16_t zero = 0;
  return ReadStartHead(reader, out) && reader.U16(zero) && reader.U64(out.attributes) ? kResultOk
                                                                                      : kResultInvalidLength;
}
void EncodeBody(const ViewerStartExBody& in, BodyWriter& out) {
  WriteStartHead(in, out);
  out.U16(0);
  out.U64(in.attributes);
}

uint32_t ParseBody(std::span<const uint8_t> body, ViewerStartBody& out) {
  BodyReader reader(body);
  return ReadStartHead(reader, out) && reader.U16(out.attributes) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const ViewerStartBody& in, BodyWriter& out) {
  WriteStartHead(in, out);
  out.U16(in.attributes);
}

uint32_t ParseBody(std::span<const uint8_t> body, ViewerStopExBody& out) {
  BodyReader reader(body);
  return reader.U64(out.session_id) && reader.U32(out.reason) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const ViewerStopExBody& in, BodyWriter& out) {
  out.U64(in.session_id);
  out.U32(in.reason);
}

uint32_t ParseBody(std::span<const uint8_t> body, ViewerStopBody& out) {
  BodyReader reader(body);
  return reader.U32(out.session_id) && reader.U32(out.reason) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const ViewerStopBody& in, BodyWriter& out) {
  out.U32(in.session_id);
  out.U32(in.reason);
}

uint32_t ParseBody(std::span<const uint8_t> body, SysNotifyBody& out) {
  BodyReader reader(body);
  uint32_t text_length = 0;
  return reader.U64(out.time_stamp) && reader.U32(out.notice_code) && reader.U32(text_length) &&
                 reader.Bytes(text_length, out.text)
             ? kResultOk
             : kResultInvalidLength;
}
void EncodeBody(const SysNotifyBody& in, BodyWriter& out) {
  out.U64(in.time_stamp);
  out.U32(in.notice_code);
  out.U32(static_cast<uint32_t>(in.text.size()));
  out.Bytes(in.text);
}

uint32_t ParseBody(std::span<const uint8_t> body, ConvReqBody& out) {
  BodyReader reader(body);
  return reader.U32(out.kind) && reader.U64(out.video_time) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const ConvReqBody& in, BodyWriter& out) {
  out.U32(in.kind);
  out.U64(in.video_time);
}

uint32_t ParseBody(std::span<const uint8_t> body, ConvResBody& out) {
  BodyReader reader(body);
  return reader.U64(out.sequence) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const ConvResBody& in, BodyWriter& out) { out.U64(in.sequence); }

uint32_t ParseBody(std::span<const uint8_t> body, IpInfoReqBody& out) {
  BodyReader reader(body);
  return reader.U32(out.options) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const IpInfoReqBody& in, BodyWriter& out) { out.U32(in.options); }

uint32_t ParseBody(std::span<const uint8_t> body, IpInfoResBody& out) {
  BodyReader reader(body);
  uint32_t name_length = 0;
  if (!reader.U32(out.flags) || !reader.U16(out.unused) || !reader.U16(out.isp_index) || !reader.U32(name_length) ||
      !reader.Bytes(name_length, out.isp_name)) {
    return kResultInvalidLength;
  }
  out.has_addresses = (out.flags & IpInfoResBody::kFlagAddresses) != 0 && reader.Has(kIpv4TextField + kIpv6TextField);
  if (out.has_addresses) {
    reader.Text(kIpv4TextField, out.ipv4);
    reader.Text(kIpv6TextField, out.ipv6);
  }
  return kResultOk;
}
void EncodeBody(const IpInfoResBody& in, BodyWriter& out) {
  out.U32(in.flags);
  out.U16(in.unused);
  out.U16(in.isp_index);
  out.U32(static_cast<uint32_t>(in.isp_name.size()));
  out.Bytes(in.isp_name);
  if (in.has_addresses) {
    out.Text(in.ipv4, kIpv4TextField);
    out.Text(in.ipv6, kIpv6TextField);
  }
}

uint32_t ParseBody(std::span<const uint8_t> body, NegStartExBody& out) {
  BodyReader reader(body);
  // The port, then ten zero bytes nobody reads; the fixed part is still 12 bytes.
  return reader.Has(12) && reader.U16(out.port) ? kResultOk : kResultInvalidLength;
}
void EncodeBody(const NegStartExBody& in, BodyWriter& out) {
  out.U16(in.port);
  out.U16(0);
  out.U32(0);
  out.U32(0);
}

}  // namespace qvl
