// The peer information probe: the prober's request (probe flags and an optional wanted
// probe length) and the answer (the state text, the chosen probe length and that many
// filler bytes, whose transfer time the prober measures). Pure: bytes in, records out.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "wire/body_fields.h"
#include "wire/body_reader.h"
#include "wire/message_framing.h"
#include "wire/qvl_string.h"

namespace qvl {

inline constexpr uint32_t kInfoFlagPayload = 0x1;  // QVL_INFO_FLAG_PAYLOAD: send filler bytes
inline constexpr uint32_t kInfoFlagLength = 0x2;   // QVL_INFO_FLAG_LENGTH: the request names the length
inline constexpr uint8_t kInfoFillerByte = 0xFF;

// QVL_INFO_REQ: flags, and the wanted probe length only when flag bit 1 is set.
struct InfoReqBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_INFO_REQ;
  uint32_t flags = 0;
  uint32_t payload_length = 0;  // written and read only with kInfoFlagLength
  bool operator==(const InfoReqBody&) const = default;
};
void Fields(auto& io, BodyRef<InfoReqBody> auto& body) {
  io.U32(body.flags);
  if ((body.flags & kInfoFlagLength) != 0) io.U32(body.payload_length);
}

// QVL_INFO_RES: text length, state text, probe length P, then, when P is not 0, the
// filler length N and N filler bytes. N is P, or 0 when the answering side had no memory.
struct InfoResBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_INFO_RES;
  std::string text;
  uint32_t probe_length = 0;
  uint32_t filler_length = 0;
  bool operator==(const InfoResBody&) const = default;
};

// The prober's rules: the text length L and P, each read as a signed number, must lie in
// 0..body length - 1 (kResultInvalidLength otherwise). Neither the filler nor N is inspected:
// filler_length counts the bytes after the N field.
uint32_t ParseBody(std::span<const uint8_t> body, InfoResBody& out);
void EncodeBody(const InfoResBody& in, BodyWriter& out);

// The probe length the answering side sends: 0 without flag bit 0; the wanted length when
// flag bit 1 names one in 1..`payload_param` (system parameter QVL_INFO_PAYLOAD_LEN);
// otherwise `payload_param`. Never negative.
uint32_t ChooseProbeLength(const InfoReqBody& request, int32_t payload_param);

// The answer as the answering side builds it: P filler bytes after the text, P cut so
// that the whole body stays within `payload_limit` (the prober computes its sample from P,
// so P always names the bytes that follow).
InfoResBody MakeInfoRes(std::string text, uint32_t probe_length, uint32_t payload_limit = kPayloadLimit);

// The state fields of the answer's text, in the order they are written.
struct InfoState {
  int64_t first_seq = 0;   // FSEQ
  int64_t last_seq = 0;    // LSEQ
  int32_t depth = 0;       // DEPTH
  int32_t n_serving = 0;   // NSERVING
  int32_t cpu = 0;         // UCPU, per cent
  int32_t memory = 0;      // UMEM, per cent
  uint64_t attr = 0;       // ATTR, written as a signed decimal
  uint32_t isp = 0;        // ISPINDEX
  bool operator==(const InfoState&) const = default;
};

CQVLString MakeInfoStateText(const InfoState& state);
// Reads the fields the text carries into `state`; a missing key leaves its field as it was.
void ReadInfoState(const CQVLString& text, InfoState& state);

}  // namespace qvl
