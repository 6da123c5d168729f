/*
 * Writes, checks and unpacks media records: a big-endian head, the payload, and a 4-byte trailer
 * with the CRC-32 of everything before it, or 0. The free functions work on plain bytes, while
 * CQVLStreamData owns a buffer holding one record. Once that buffer is filled, ReadReceived checks
 * it and caches the main fields, which CrcHolds then relies on. ToMediaDataEx and the record_
 * accessors read the buffer itself instead.
 */
#include "wire/media_record.h"

#include <zlib.h>

#include <cstring>

#include "wex/file_log.h"
#include "wire/payload_blocks.h"

namespace qvl {
namespace {

// Field offsets of the head.
constexpr size_t kSequenceAt = 0;
constexpr size_t kNumberAt = 8;
constexpr size_t kAttributesAt = 16;
constexpr size_t kTime1At = 20;
constexpr size_t kTime2At = 28;
constexpr size_t kWidthAt = 36;
constexpr size_t kHeightAt = 38;
constexpr size_t kExtra1At = 40;
constexpr size_t kExtra2At = 42;
// The last head field; its 4 bytes end the fields at byte 48. Writer and readers share these
// offsets, so changing one changes the wire format for both.
constexpr size_t kLengthAt = 44;

// The readers and writers below go byte by byte, so they need no alignment and do not depend on
// the host's byte order. They test no bounds; callers must.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift, as 0x80 shifted by 24 would not fit a
  // signed int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
int64_t Get64(const uint8_t* p) {
  return static_cast<int64_t>(static_cast<uint64_t>(Get32(p)) << 32 | Get32(p + 4));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
void Put64(uint8_t* p, int64_t v) {
  // The unsigned cast makes a negative value go out as its two's complement: -1 becomes eight 0xFF
  // bytes.
  Put32(p, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
  Put32(p + 4, static_cast<uint32_t>(v));
}

uint32_t Crc32(const uint8_t* data, size_t size) {
  // zlib takes lengths as uInt; a record is far below 4 GiB.
  return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
}

const char* Given(const void* p) { return p != nullptr ? "OK" : "null"; }

}  // namespace

// The size of out is not tested here: it must hold the head, the payload and 4 more bytes, which
// SerializeMediaData checks before it calls. The length field comes from the payload span, so
// head.payload_length is ignored.
uint32_t WriteMediaRecord(const MediaRecordHead& head, std::span<const uint8_t> payload, bool with_crc,
                          std::span<uint8_t> out) {
  uint8_t* p = out.data();
  Put64(p + kSequenceAt, head.sequence);
  Put64(p + kNumberAt, head.number);
  Put32(p + kAttributesAt, head.attributes);
  Put64(p + kTime1At, head.time1);
  Put64(p + kTime2At, head.time2);
  Put16(p + kWidthAt, head.width);
  Put16(p + kHeightAt, head.height);
  Put16(p + kExtra1At, head.extra1);
  Put16(p + kExtra2At, head.extra2);
  Put32(p + kLengthAt, static_cast<uint32_t>(payload.size()));
  // An empty span may carry a null pointer, which memcpy does not allow even for zero bytes.
  if (!payload.empty()) std::memcpy(p + kMediaRecordHeadLength, payload.data(), payload.size());
  size_t covered = kMediaRecordHeadLength + payload.size();
  // The CRC is computed last because it covers the finished head, length field included, as well
  // as the payload.
  uint32_t trailer = with_crc ? Crc32(p, covered) : 0;
  Put32(p + covered, trailer);
  return trailer;
}

std::optional<MediaRecordHead> ReadMediaRecordHead(std::span<const uint8_t> record) {
  // This must come before the length field is read, as a shorter span may not contain it.
  if (record.size() < kMediaRecordOverhead) return std::nullopt;
  const uint8_t* p = record.data();
  MediaRecordHead head;
  head.payload_length = Get32(p + kLengthAt);
  // The declared length must account for the record exactly, with no spare bytes. The sum is taken
  // in 64 bits, so a length near 2^32 cannot wrap round to match a small record.
  if (static_cast<uint64_t>(head.payload_length) + kMediaRecordOverhead != record.size()) return std::nullopt;
  head.sequence = Get64(p + kSequenceAt);
  head.number = Get64(p + kNumberAt);
  head.attributes = Get32(p + kAttributesAt);
  head.time1 = Get64(p + kTime1At);
  head.time2 = Get64(p + kTime2At);
  head.width = Get16(p + kWidthAt);
  head.height = Get16(p + kHeightAt);
  head.extra1 = Get16(p + kExtra1At);
  head.extra2 = Get16(p + kExtra2At);
  return head;
}

uint32_t MediaRecordCrc(std::span<const uint8_t> record) {
  // The last four bytes are the stored CRC and cannot be part of what it covers.
  return record.size() < 4 ? 0 : Crc32(record.data(), record.size() - 4);
}

CQVLStreamData::CQVLStreamData(uint32_t stream_type, uint32_t length) : stream_type_(stream_type) {
  // A zero length allocates nothing and is not an error.
  if (length == 0) return;
  int rc = BINAlloc(&buffer_, length, 0);
  if (rc != 0) {
    // A constructor has no return value, so the failure is kept in status_ and valid_. The buffer
    // is reset so that the destructor has nothing to free.
    status_ = static_cast<uint32_t>(rc);
    valid_ = 0;
    buffer_ = BIN{0, nullptr};
    WEX_LOG_ERROR("error[0x%08X]:buffer allocation for qData", status_);
  }
}

CQVLStreamData::CQVLStreamData(const CQVLStreamData& other) { CopyFrom(other); }

CQVLStreamData& CQVLStreamData::operator=(const CQVLStreamData& other) {
  // Without this test, self-assignment would free the buffer before copying from it.
  if (this != &other) {
    FreeBuffer();
    CopyFrom(other);
  }
  return *this;
}

CQVLStreamData::~CQVLStreamData() { FreeBuffer(); }

void CQVLStreamData::FreeBuffer() {
  // Whatever fills buffer_ must hand out memory that std::free can release. Clearing the pointer
  // afterwards keeps a second call harmless.
  std::free(buffer_.data);
  buffer_ = BIN{0, nullptr};
}

// Overwrites buffer_ without freeing it, so the object must own none: assignment frees first, and
// the copy constructor starts with a new object. If the buffer copy fails, the other fields still
// hold the source's values, but status_ and valid_ record the failure.
void CQVLStreamData::CopyFrom(const CQVLStreamData& other) {
  status_ = other.status_;
  valid_ = other.valid_;
  crc_ = other.crc_;
  sequence_ = other.sequence_;
  stream_type_ = other.stream_type_;
  number_ = other.number_;
  attributes_ = other.attributes_;
  hop_count_ = other.hop_count_;
  buffer_ = BIN{0, nullptr};
  int rc = BINSet(&buffer_, other.buffer_.data, other.buffer_.length);
  if (rc != 0) {
    status_ = static_cast<uint32_t>(rc);
    valid_ = 0;
    buffer_ = BIN{0, nullptr};
    WEX_LOG_ERROR("error[0x%08X]:buffer allocation for qData", status_);
  }
}

uint32_t CQVLStreamData::SerializeMediaData(std::span<uint8_t> destination, QVL_MEDIA_DATA_EX* record,
                                            uint32_t p2p_mode) {
  if (destination.data() == nullptr || record == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s,%s)", Given(destination.data()), Given(record));
    return kResultInvalidArgument;
  }
  // Null data is accepted only with length 0. The required size is summed in 64 bits so that a
  // huge length cannot wrap and pass.
  if ((record->data == nullptr && record->length != 0) ||
      destination.size() < static_cast<uint64_t>(record->length) + kMediaRecordOverhead) {
    WEX_LOG_ERROR("error:invalid argument(%u,%zu)", record->length, destination.size());
    return kResultInvalidArgument;
  }
  MediaRecordHead head;
  head.sequence = record->sequence;
  head.number = record->number;
  head.attributes = record->attributes;
  head.time1 = record->time1;
  head.time2 = record->time2;
  head.width = record->width;
  head.height = record->height;
  head.extra1 = record->extra1;
  head.extra2 = record->extra2;
  std::span<const uint8_t> payload(record->data, record->length);
  // The caller's record is changed too: crc receives the trailer just written, which is 0 when the
  // CRC bit of p2p_mode is clear.
  record->crc = WriteMediaRecord(head, payload, (p2p_mode & kP2PModeMediaCrc) != 0,
                                 destination.first(record->length + kMediaRecordOverhead));
  return kResultOk;
}

uint32_t CQVLStreamData::ReadReceived(uint8_t header_param) {
  const uint32_t length = buffer_.length;
  if (length < kMediaRecordOverhead) {
    WEX_LOG_ERROR("error:maybe corrupted data(attr=%x)[%d,%d(%d)]", 0u, static_cast<int>(length), 0, 0);
    return kResultInvalidLength;
  }
  const uint8_t* p = buffer_.data;
  // Cached before the length field is tested, so after a refusal below these members still show
  // what the bytes said.
  sequence_ = Get64(p + kSequenceAt);
  number_ = Get64(p + kNumberAt);
  attributes_ = Get32(p + kAttributesAt);
  crc_ = Get32(p + length - 4);
  // One hop more than received. The cap is tested before the addition, so the count stops at
  // kMaxHopCount.
  hop_count_ = header_param >= kMaxHopCount ? kMaxHopCount : static_cast<uint8_t>(header_param + 1);
  std::optional<MediaRecordHead> head = ReadMediaRecordHead({p, length});
  if (!head) {
    uint32_t l = Get32(p + kLengthAt);
    WEX_LOG_ERROR("error:maybe corrupted data(attr=%x)[%d,%d(%d)]", attributes_, static_cast<int>(length),
                  static_cast<int>(l + kMediaRecordOverhead), static_cast<int>(l));
    return kResultInvalidLength;
  }
  if (head->sequence < 0 || head->number < 0) {
    WEX_LOG_ERROR("error:invalid values[%lld,%lld]", static_cast<long long>(head->sequence),
                  static_cast<long long>(head->number));
    return kResultInvalidLength;
  }
  // Negative times are only logged and the record is still accepted, unlike a negative sequence or
  // number.
  if (head->time1 < 0 || head->time2 < 0) {
    WEX_LOG_ERROR("error:weird values[%lld,%lld,%d,%d,%d,%d]", static_cast<long long>(head->time1),
                  static_cast<long long>(head->time2), head->width, head->height, head->extra1, head->extra2);
  }
  return kResultOk;
}

bool CQVLStreamData::CrcHolds(uint32_t p2p_mode, bool exemptions) const {
  if ((p2p_mode & kP2PModeMediaCrc) == 0) return true;
  // Judges by the cached crc_ and attributes_, so ReadReceived must have run on this buffer first.
  // A stored 0 counts as no CRC, matching what WriteMediaRecord leaves when it computes none.
  if (exemptions && (crc_ == 0 || (attributes_ & kMediaNoCrcCheck) != 0)) return true;
  // A missing or too short buffer yields no CRC, and an empty optional equals no value, so the
  // check fails.
  return ComputedCrc() == crc_;
}

std::optional<uint32_t> CQVLStreamData::ComputedCrc() const {
  if (buffer_.data == nullptr || buffer_.length < 4) return std::nullopt;
  return MediaRecordCrc({buffer_.data, buffer_.length});
}

uint32_t CQVLStreamData::ToMediaDataEx(QVL_MEDIA_DATA_EX* out) const {
  if (out == nullptr) return kResultInvalidArgument;
  // An empty buffer is refused here as well, since its length is below the minimum.
  std::optional<MediaRecordHead> head = ReadMediaRecordHead({buffer_.data, buffer_.length});
  if (!head) return kResultInvalidArgument;
  out->sequence = head->sequence;
  out->number = head->number;
  out->attributes = head->attributes;
  out->time1 = head->time1;
  out->time2 = head->time2;
  out->width = head->width;
  out->height = head->height;
  out->extra1 = head->extra1;
  out->extra2 = head->extra2;
  // These are the record's last four bytes, because ReadMediaRecordHead has proved that head,
  // payload and trailer fill it exactly.
  out->crc = Get32(buffer_.data + kMediaRecordHeadLength + head->payload_length);
  out->type = stream_type_;
  uint8_t* payload = nullptr;
  int rc = CopyToPayloadBlock(buffer_.data + kMediaRecordHeadLength, head->payload_length, &payload);
  // If the payload copy fails, the head fields are already filled in, length is 0 and the error
  // code is returned.
  out->length = rc == 0 ? head->payload_length : 0;
  out->data = payload;
  return static_cast<uint32_t>(rc);
}

// This and the accessors below need only a complete head, so they work before ReadReceived and on
// records it refused. A shorter buffer gives 0, which cannot be told from a stored 0.
int64_t CQVLStreamData::record_sequence() const {
  return buffer_.length >= kMediaRecordHeadLength ? Get64(buffer_.data + kSequenceAt) : 0;
}
int64_t CQVLStreamData::record_number() const {
  return buffer_.length >= kMediaRecordHeadLength ? Get64(buffer_.data + kNumberAt) : 0;
}
uint32_t CQVLStreamData::record_attributes() const {
  return buffer_.length >= kMediaRecordHeadLength ? Get32(buffer_.data + kAttributesAt) : 0;
}
int64_t CQVLStreamData::record_time1() const {
  return buffer_.length >= kMediaRecordHeadLength ? Get64(buffer_.data + kTime1At) : 0;
}
// The length the record declares, not compared with the buffer, so it is no bound for reading the
// payload.
uint32_t CQVLStreamData::record_payload_length() const {
  return buffer_.length >= kMediaRecordHeadLength ? Get32(buffer_.data + kLengthAt) : 0;
}

}  // namespace qvl
