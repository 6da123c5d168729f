/*
 * Encodes, parses and sizes the answer to an information probe, and converts its state text to and
 * from InfoState. ChooseProbeLength settles the wanted filler, MakeInfoRes cuts it to the payload
 * limit, and EncodeBody writes the result. ParseBody reverses the encoding, and ReadInfoState
 * takes the fields from the text.
 */
#include "wire/info_messages.h"

namespace qvl {
namespace {

// A length field the prober accepts: not negative as a signed number and below the body
// length.
bool LengthWithin(uint32_t length, size_t body_size) {
  return static_cast<int32_t>(length) >= 0 && uint64_t{length} < body_size;
}

}  // namespace

uint32_t ParseBody(std::span<const uint8_t> body, InfoResBody& out) {
  BodyReader reader(body);
  uint32_t text_length = 0;
  if (!reader.U32(text_length) || !LengthWithin(text_length, body.size())) return kResultInvalidLength;
  std::string text;
  uint32_t probe_length = 0;
  if (!reader.Bytes(text_length, text) || !reader.U32(probe_length) || !LengthWithin(probe_length, body.size())) {
    return kResultInvalidLength;
  }
  // The filler is not inspected, nor is its declared count: what follows it is the filler.
  uint32_t declared = 0;
  uint32_t filler_length = 0;
  // A body that ends right after a nonzero probe length is still accepted, with a filler length of
  // 0. The output is assigned only after the checks, so a refused body leaves it untouched.
  if (probe_length != 0 && reader.U32(declared)) filler_length = static_cast<uint32_t>(reader.remaining());
  out.text = std::move(text);
  out.probe_length = probe_length;
  out.filler_length = filler_length;
  return kResultOk;
}

void EncodeBody(const InfoResBody& in, BodyWriter& out) {
  out.U32(static_cast<uint32_t>(in.text.size()));
  out.Bytes(in.text);
  out.U32(in.probe_length);
  if (in.probe_length == 0) return;
  out.U32(in.filler_length);
  // Sized by filler_length, not probe_length, so an answer can name a probe length and carry no
  // filler.
  out.Bytes(std::string(in.filler_length, static_cast<char>(kInfoFillerByte)));
}

uint32_t ChooseProbeLength(const InfoReqBody& request, int32_t payload_param) {
  if ((request.flags & kInfoFlagPayload) == 0) return 0;
  uint32_t limit = payload_param > 0 ? static_cast<uint32_t>(payload_param) : 0;
  // With a limit of 1000, a wanted 200 gives 200, while 0 or 1500 gives 1000. A parameter of zero
  // or less makes the limit 0, which no wanted length fits.
  bool wanted_fits = (request.flags & kInfoFlagLength) != 0 && request.payload_length >= 1 &&
                     request.payload_length <= limit;
  return wanted_fits ? request.payload_length : limit;
}

InfoResBody MakeInfoRes(std::string text, uint32_t probe_length, uint32_t payload_limit) {
  InfoResBody body;
  // The 12 bytes are the three length fields. A 100-byte text under a limit of 1000 leaves room
  // for 888 filler bytes. The size must be read before the text is moved out below.
  uint64_t fixed = 12 + uint64_t{text.size()};
  uint64_t room = fixed < payload_limit ? payload_limit - fixed : 0;
  body.text = std::move(text);
  body.probe_length = static_cast<uint32_t>(probe_length < room ? probe_length : room);
  body.filler_length = body.probe_length;
  return body;
}

CQVLString MakeInfoStateText(const InfoState& state) {
  CQVLString text;
  text.SetValue(u"FSEQ", state.first_seq);
  text.SetValue(u"LSEQ", state.last_seq);
  text.SetValue(u"DEPTH", state.depth);
  text.SetValue(u"NSERVING", state.n_serving);
  text.SetValue(u"UCPU", state.cpu);
  text.SetValue(u"UMEM", state.memory);
  // An attr with its top bit set is written as a negative number; ReadInfoState casts it back to
  // the same 64 bits.
  text.SetValue(u"ATTR", static_cast<int64_t>(state.attr));
  text.SetValue(u"ISPINDEX", state.isp);
  return text;
}

void ReadInfoState(const CQVLString& text, InfoState& state) {
  text.GetValue(u"FSEQ", &state.first_seq);
  text.GetValue(u"LSEQ", &state.last_seq);
  text.GetValue(u"DEPTH", &state.depth);
  text.GetValue(u"NSERVING", &state.n_serving);
  text.GetValue(u"UCPU", &state.cpu);
  text.GetValue(u"UMEM", &state.memory);
  // Starts from the current value, so a missing ATTR key leaves the field unchanged after the cast
  // back.
  int64_t attr = static_cast<int64_t>(state.attr);
  text.GetValue(u"ATTR", &attr);
  state.attr = static_cast<uint64_t>(attr);
  // Written unsigned: read in 64 bits so that indices above 2^31 come back whole.
  int64_t isp = state.isp;
  text.GetValue(u"ISPINDEX", &isp);
  state.isp = static_cast<uint32_t>(isp);
}

}  // namespace qvl
