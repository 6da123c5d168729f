// The stream service exchange between a requester and the parent that is to serve it:
// the request (plain and extended form), the parent's answer, the requester's
// acknowledgement and the parent's stop. Pure: bytes in, records out; plus the two
// numbers both sides compute from their media queue (the queue-seconds hint and the
// parent's range test on the start sequence).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wire/body_fields.h"
#include "wire/body_reader.h"
#include "wire/message_framing.h"

namespace qvl {

// Header param bits of the two requests.
inline constexpr uint8_t kSvcParamKeyFrame = 0x01;   // QVL_SVC_PARAM_KEYFRAME
inline constexpr uint8_t kSvcParamRelay = 0x02;      // QVL_SVC_PARAM_RELAY
inline constexpr uint8_t kSvcParamAudioOnly = 0x04;  // QVL_SVC_PARAM_AUDIO_ONLY, extended form only
inline constexpr uint8_t kSvcParamVideoOnly = 0x08;  // QVL_SVC_PARAM_VIDEO_ONLY, extended form only

// QVL_SVC_RES results.
inline constexpr uint32_t kSvcServed = 0;       // QVL_SVC_SERVED
inline constexpr uint32_t kSvcRefused = 1;      // QVL_SVC_REFUSED
inline constexpr uint32_t kSvcOutOfRange = 2;   // QVL_SVC_OUT_OF_RANGE
inline constexpr uint32_t kSvcNoBandwidth = 4;  // QVL_SVC_NO_BANDWIDTH

// QVL_SVC_ACK codes.
inline constexpr uint32_t kSvcAckOk = 0;                // QVL_SVC_ACK_OK
inline constexpr uint32_t kSvcAckDiscard = 0xFFFFFFFF;  // QVL_SVC_ACK_DISCARD

// QVL_SVC_REQ: the older peers' form, every field 32 bits.
struct SvcReqBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_SVC_REQ;
  uint32_t session_id = 0;  // low 32 bits
  uint32_t stream_mask = 0;
  uint32_t start_sequence = 0;  // low 32 bits
  uint32_t queue_seconds = 0;
  bool operator==(const SvcReqBody&) const = default;
};
void Fields(auto& io, BodyRef<SvcReqBody> auto& body) {
  io.U32(body.session_id);
  io.U32(body.stream_mask);
  io.U32(body.start_sequence);
  io.U32(body.queue_seconds);
}

// QVL_SVC_REQ_EX: bit i of the mask asks for the units whose sequence mod n is i.
struct SvcReqExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_SVC_REQ_EX;
  uint64_t session_id = 0;
  uint32_t stream_mask = 0;
  uint64_t start_sequence = 0;
  uint32_t queue_seconds = 0;
  bool operator==(const SvcReqExBody&) const = default;
};
void Fields(auto& io, BodyRef<SvcReqExBody> auto& body) {
  io.U64(body.session_id);
  io.U32(body.stream_mask);
  io.U64(body.start_sequence);
  io.U32(body.queue_seconds);
}

struct SvcResBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_SVC_RES;
  uint32_t result = 0;
  bool operator==(const SvcResBody&) const = default;
};
void Fields(auto& io, BodyRef<SvcResBody> auto& body) { io.U32(body.result); }

struct SvcAckBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_SVC_ACK;
  uint32_t ack_code = 0;
  bool operator==(const SvcAckBody&) const = default;
};
void Fields(auto& io, BodyRef<SvcAckBody> auto& body) { io.U32(body.ack_code); }

// QVL_SVC_STOP: no body; any bytes that come with it are not read.
struct SvcStopBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_SVC_STOP;
  bool operator==(const SvcStopBody&) const = default;
};
void Fields(auto&, BodyRef<SvcStopBody> auto&) {}

// Adding and deleting one sub-stream on a connection already served: the requester's
// session id, the sub-stream's bit and, to add, the sequence to serve it from. The plain
// forms (every field 32 bits) are only read.
struct SvcAddBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_SVC_ADD;
  uint32_t session_id = 0;  // low 32 bits
  uint32_t stream_bits = 0;
  uint32_t start_sequence = 0;  // low 32 bits
  bool operator==(const SvcAddBody&) const = default;
};
void Fields(auto& io, BodyRef<SvcAddBody> auto& body) {
  io.U32(body.session_id);
  io.U32(body.stream_bits);
  io.U32(body.start_sequence);
}

struct SvcAddExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_SVC_ADD_EX;
  uint64_t session_id = 0;
  uint32_t stream_bits = 0;
  uint64_t start_sequence = 0;
  bool operator==(const SvcAddExBody&) const = default;
};
void Fields(auto& io, BodyRef<SvcAddExBody> auto& body) {
  io.U64(body.session_id);
  io.U32(body.stream_bits);
  io.U64(body.start_sequence);
}

struct SvcDelBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_SVC_DEL;
  uint32_t session_id = 0;  // low 32 bits
  uint32_t stream_bits = 0;
  bool operator==(const SvcDelBody&) const = default;
};
void Fields(auto& io, BodyRef<SvcDelBody> auto& body) {
  io.U32(body.session_id);
  io.U32(body.stream_bits);
}

struct SvcDelExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_SVC_DEL_EX;
  uint64_t session_id = 0;
  uint32_t stream_bits = 0;
  bool operator==(const SvcDelExBody&) const = default;
};
void Fields(auto& io, BodyRef<SvcDelExBody> auto& body) {
  io.U64(body.session_id);
  io.U32(body.stream_bits);
}

// A child's change of the sub-streams it takes, sent on the served connection: one
// record for the four codes (QVL_SVC_ADD, QVL_SVC_ADD_EX, QVL_SVC_DEL, QVL_SVC_DEL_EX).
// The plain forms carry the low 32 bits of the session id and the start sequence; the
// delete forms carry no start sequence.
struct SubStreamChange {
  uint16_t code = 0;
  uint64_t session_id = 0;
  uint32_t stream_mask = 0;
  uint64_t start_sequence = 0;
  bool adds() const { return code == QvlMsg::QVL_SVC_ADD || code == QvlMsg::QVL_SVC_ADD_EX; }
  bool extended() const { return code == QvlMsg::QVL_SVC_ADD_EX || code == QvlMsg::QVL_SVC_DEL_EX; }
  bool operator==(const SubStreamChange&) const = default;
};
// kResultUnexpectedMessage for another code, kResultInvalidLength for a body shorter
// than the code's layout (12, 20, 8 or 12 bytes); bytes after it are ignored.
uint32_t ParseSubStreamChange(uint16_t code, std::span<const uint8_t> body, SubStreamChange& out);
// The body of `change.code` (wider values cut to the plain forms' 32 bits).
std::vector<uint8_t> EncodeSubStreamChange(const SubStreamChange& change);

// The requester's hint of how much it holds: the queued video time (100-ns units) in
// whole seconds, less 3, within 1..3.
uint32_t SvcQueueSeconds(int64_t video_gap_100ns);

// The parent's range test of a start sequence s against its queue's first and final
// sequences, its sequence rate and the requester's queue seconds: kSvcServed or
// kSvcOutOfRange. `refuse_below_first` is P2P-mode bit 7.
uint32_t SvcRangeResult(int64_t first, int64_t final, int64_t start, int32_t rate, uint32_t queue_seconds,
                        bool refuse_below_first);

// The request's header param as the requester sets it.
uint8_t SvcRequestParam(bool ask_key_frame, bool relay, bool audio_only, bool video_only, bool extended);
// The header param of QVL_SVC_ADD_EX (`add`) or QVL_SVC_DEL_EX: a key frame is asked for
// by an add while the requester is still starting; both carry the audio-only and
// video-only flags.
uint8_t SvcUpdateParam(bool add, bool starting, bool audio_only, bool video_only);

}  // namespace qvl
