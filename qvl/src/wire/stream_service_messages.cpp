/*
 * Converts the four sub-stream change messages to and from one SubStreamChange record, and
 * computes the numbers and flag bits of the service exchange. Parsing and encoding both switch on
 * the message code to pick the wire body. The remaining functions keep no state: the requester's
 * queue seconds feed the parent's range test, and two functions assemble header param bits.
 */
#include "wire/stream_service_messages.h"

#include <algorithm>
#include <cstdint>

namespace qvl {

uint32_t ParseSubStreamChange(uint16_t code, std::span<const uint8_t> body, SubStreamChange& out) {
  // Filled locally and copied to out only on success, so a failed parse leaves out untouched. The
  // delete forms leave start_sequence at 0.
  SubStreamChange read;
  read.code = code;
  uint32_t result = kResultOk;
  switch (code) {
    case QvlMsg::QVL_SVC_ADD: {
      SvcAddBody add;
      if ((result = ParseBody(body, add)) == kResultOk) {
        read.session_id = add.session_id;
        read.stream_mask = add.stream_bits;
        read.start_sequence = add.start_sequence;
      }
      break;
    }
    case QvlMsg::QVL_SVC_ADD_EX: {
      SvcAddExBody add;
      if ((result = ParseBody(body, add)) == kResultOk) {
        read.session_id = add.session_id;
        read.stream_mask = add.stream_bits;
        read.start_sequence = add.start_sequence;
      }
      break;
    }
    case QvlMsg::QVL_SVC_DEL: {
      SvcDelBody del;
      if ((result = ParseBody(body, del)) == kResultOk) {
        read.session_id = del.session_id;
        read.stream_mask = del.stream_bits;
      }
      break;
    }
    case QvlMsg::QVL_SVC_DEL_EX: {
      SvcDelExBody del;
      if ((result = ParseBody(body, del)) == kResultOk) {
        read.session_id = del.session_id;
        read.stream_mask = del.stream_bits;
      }
      break;
    }
    default: return kResultUnexpectedMessage;
  }
  if (result != kResultOk) return result;
  out = read;
  return kResultOk;
}

std::vector<uint8_t> EncodeSubStreamChange(const SubStreamChange& change) {
  BodyWriter out;
  const auto low = [](auto value) { return static_cast<uint32_t>(value); };
  switch (change.code) {
    case QvlMsg::QVL_SVC_ADD:
      EncodeBody(SvcAddBody{low(change.session_id), change.stream_mask, low(change.start_sequence)}, out);
      break;
    case QvlMsg::QVL_SVC_ADD_EX:
      EncodeBody(SvcAddExBody{change.session_id, change.stream_mask, change.start_sequence}, out);
      break;
    case QvlMsg::QVL_SVC_DEL: EncodeBody(SvcDelBody{low(change.session_id), change.stream_mask}, out); break;
    // Any code other than the three above is written in the QVL_SVC_DEL_EX layout, so the caller
    // must set a valid code.
    default: EncodeBody(SvcDelExBody{change.session_id, change.stream_mask}, out); break;
  }
  return out.Take();
}

uint32_t SvcQueueSeconds(int64_t video_gap_100ns) {
  // The division drops part seconds before the clamp: 59,000,000 units are 5 s and give 2, while
  // an empty queue gives -3 and is raised to 1.
  int64_t seconds = video_gap_100ns / 10'000'000 - 3;
  return static_cast<uint32_t>(std::clamp<int64_t>(seconds, 1, 3));
}

namespace {

// a - b, or the largest distance when a wire sequence makes it overflow.
int64_t Distance(int64_t a, int64_t b) {
  int64_t out = 0;
  // Both callers pass the larger number first, so an overflow can only be upwards.
  return __builtin_sub_overflow(a, b, &out) ? INT64_MAX : out;
}

}  // namespace

// A start outside the queue may still be served if it is near enough. With final 100, rate 10 and
// 3 queue seconds, 130 is served and 131 is not. A rate of 0 or less switches off both distance
// tests.
uint32_t SvcRangeResult(int64_t first, int64_t final, int64_t start, int32_t rate, uint32_t queue_seconds,
                        bool refuse_below_first) {
  if (start >= first && start <= final) return kSvcServed;
  if (start > final) {
    // The product is the 32-bit one both sides compute; the distance is 64-bit.
    uint32_t ahead = queue_seconds * static_cast<uint32_t>(rate);
    bool too_far = rate > 0 && Distance(start, final) > static_cast<int64_t>(ahead);
    return too_far ? kSvcOutOfRange : kSvcServed;
  }
  if (refuse_below_first) return kSvcOutOfRange;
  // Below the queue the allowance is one rate's worth, whatever the queue seconds: with first 100
  // and rate 10, 90 is served and 89 is not.
  return rate > 0 && Distance(first, start) > rate ? kSvcOutOfRange : kSvcServed;
}

uint8_t SvcRequestParam(bool ask_key_frame, bool relay, bool audio_only, bool video_only, bool extended) {
  uint8_t param = 0;
  if (ask_key_frame) param |= kSvcParamKeyFrame;
  if (relay) param |= kSvcParamRelay;
  // The plain request has no audio-only or video-only bits, so those wishes are dropped there.
  if (extended && audio_only) param |= kSvcParamAudioOnly;
  if (extended && video_only) param |= kSvcParamVideoOnly;
  return param;
}

uint8_t SvcUpdateParam(bool add, bool starting, bool audio_only, bool video_only) {
  uint8_t param = 0;
  if (add && starting) param |= kSvcParamKeyFrame;
  if (audio_only) param |= kSvcParamAudioOnly;
  if (video_only) param |= kSvcParamVideoOnly;
  return param;
}

}  // namespace qvl
