#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channel/media_queue.h"
#include "wire/media_record.h"

// Input: the header's param byte, then the body of a media message. The body goes the
// receiver's way: length bound, unit, checks, the in-stream's CRC test (bit 1 of the
// param byte: with the exemptions a sub-stream that carried CRCs no longer allows),
// queue, and back out as the host record, whose payload must be the body's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t param = data[0];
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  if (!qvl::MediaRecordLengthAcceptable(length)) return 0;
  auto* unit = new qvl::CQVLStreamData(param & 1 ? qvl::kMediaAudio : qvl::kMediaVideo, static_cast<uint32_t>(length));
  if (!unit->valid()) {
    delete unit;
    return 0;
  }
  std::memcpy(unit->buffer().data, body, length);
  const bool exemptions = (param & 2) == 0;
  if (unit->ReadReceived(param) != 0 || !unit->CrcHolds(qvl::kP2PModeMediaCrc, exemptions)) {
    delete unit;
    return 0;
  }
  if (!exemptions && unit->ComputedCrc() != unit->crc()) __builtin_trap();
  if (unit->hop_count() < 1 || unit->hop_count() > qvl::kMaxHopCount) __builtin_trap();
  qvl::CQVLMediaQueue queue;
  if (queue.AddData(unit) != 0) __builtin_trap();  // the first unit is always appended
  QVL_MEDIA_DATA_EX out{};
  if (queue.GetData(qvl::kMediaAny, &out) != 0) __builtin_trap();
  if (out.length + qvl::kMediaRecordOverhead != length) __builtin_trap();
  if (out.length != 0 && std::memcmp(out.data, body + qvl::kMediaRecordHeadLength, out.length) != 0) __builtin_trap();
  QVL_FreeMediaDataEx(&out);
  return 0;
}
