// The media record: one piece of audio or video in its wire form (a 48-byte big-endian
// head, the payload, a CRC-32 trailer), and the media unit that owns one record. The
// codec is pure; the unit is filled by one thread before it is published into a
// container and only read afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/p2p_mode.h"
#include "wex/bin.h"

namespace qvl {

inline constexpr uint32_t kMediaRecordHeadLength = 48;
inline constexpr uint32_t kMediaRecordOverhead = 52;  // head and trailer
// A record is the whole body of one message, and a body never exceeds 1 MiB less its header.
inline constexpr uint32_t kMediaRecordMaxLength = 1048556;

// Stream types, as the public header names them; type 0 marks a queue's placeholder.
inline constexpr uint32_t kMediaPlaceholder = 0;
inline constexpr uint32_t kMediaVideo = QVL_STREAM_VIDEO;
inline constexpr uint32_t kMediaAudio = QVL_STREAM_AUDIO;
inline constexpr uint32_t kMediaAny = QVL_STREAM_ANY;

// The attribute bits the engine itself tests.
inline constexpr uint32_t kMediaKeyFrame = QVL_MEDIA_ATTR_KEY_FRAME;
inline constexpr uint32_t kMediaSideUnitMask = QVL_MEDIA_ATTR_SIDE_UNIT;
inline constexpr uint32_t kMediaNoCrcCheck = QVL_MEDIA_ATTR_NO_CRC_CHECK;

inline constexpr uint8_t kMaxHopCount = 128;

inline bool IsSideUnit(uint32_t attributes) { return (attributes & kMediaSideUnitMask) != 0; }

// The head of a record, host byte order.
struct MediaRecordHead {
  int64_t sequence = 0;
  int64_t number = 0;
  uint32_t attributes = 0;
  int64_t time1 = 0;
  int64_t time2 = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t extra1 = 0;
  uint16_t extra2 = 0;
  uint32_t payload_length = 0;
};

// Writes head, payload and trailer into `out`, which holds exactly payload + 52 bytes
// (head.payload_length is ignored: the payload's size is written). The trailer is the
// CRC-32 of everything before it when `with_crc`, else 0; answers the trailer.
uint32_t WriteMediaRecord(const MediaRecordHead& head, std::span<const uint8_t> payload, bool with_crc,
                          std::span<uint8_t> out);

// The head of a whole record: nullopt unless the record is exactly L + 52 bytes.
std::optional<MediaRecordHead> ReadMediaRecordHead(std::span<const uint8_t> record);

// The CRC-32 of a record's bytes before its trailer (record of at least 4 bytes).
uint32_t MediaRecordCrc(std::span<const uint8_t> record);

// Whether a message body of this length can be a media record at all; the receiver asks
// before it allocates the unit.
inline bool MediaRecordLengthAcceptable(uint64_t body_length) {
  return body_length >= kMediaRecordOverhead && body_length <= kMediaRecordMaxLength;
}

// One media unit: owns one record in wire form. A unit made by a sender carries only the
// stream type and the buffer; a unit made by the receiver has every field set.
class CQVLStreamData {
 public:
  // A unit of `stream_type` with a zero-filled buffer of `length` bytes (none for 0).
  // When the allocation fails the unit is not valid and status holds the allocator's code.
  CQVLStreamData(uint32_t stream_type, uint32_t length);
  // Copies are independent: every field and a fresh copy of the buffer.
  CQVLStreamData(const CQVLStreamData& other);
  CQVLStreamData& operator=(const CQVLStreamData& other);
  ~CQVLStreamData();

  // Writes `record` into `destination` (L + 52 bytes) in wire form with the trailer the
  // P2P mode asks for, and stores the trailer in the record's CRC. 0, or 0xE0000001 for
  // a missing argument, a payload pointer missing for its length or a short destination.
  static uint32_t SerializeMediaData(std::span<uint8_t> destination, QVL_MEDIA_DATA_EX* record, uint32_t p2p_mode);

  // Fills the receiver's fields from the record received whole into the buffer, with the
  // hop count the header's param gives. 0, or 0xE0000007 when the record's length does
  // not match the buffer or its sequence or per-type number is negative: the unit is then
  // to be dropped and the connection ended.
  uint32_t ReadReceived(uint8_t header_param);

  // The receiver's CRC test, the one the in-stream and the fuzzer run: true when the P2P
  // mode asks for no check, or `exemptions` are allowed and the unit's CRC is 0 or its
  // attributes exempt it; otherwise whether the recomputed CRC matches.
  bool CrcHolds(uint32_t p2p_mode, bool exemptions = true) const;
  // The CRC-32 of the record before its trailer; nothing for a record too short to have one.
  std::optional<uint32_t> ComputedCrc() const;

  // The unit as the host reads it, the payload in a new allocation owned by `out`. 0, the
  // allocator's code (the record then has no payload), or 0xE0000001 when the buffer holds
  // no whole record.
  uint32_t ToMediaDataEx(QVL_MEDIA_DATA_EX* out) const;

  uint32_t status() const { return status_; }
  bool valid() const { return valid_ != 0; }
  uint32_t crc() const { return crc_; }
  int64_t sequence() const { return sequence_; }
  uint32_t stream_type() const { return stream_type_; }
  int64_t number() const { return number_; }
  uint32_t attributes() const { return attributes_; }
  const BIN& buffer() const { return buffer_; }
  BIN& buffer() { return buffer_; }
  uint8_t hop_count() const { return hop_count_; }
  bool is_placeholder() const { return stream_type_ == kMediaPlaceholder; }

  // Values read from the wire buffer (0 when it holds no head).
  int64_t record_sequence() const;
  int64_t record_number() const;
  uint32_t record_attributes() const;
  int64_t record_time1() const;
  uint32_t record_payload_length() const;

 private:
  void CopyFrom(const CQVLStreamData& other);
  void FreeBuffer();

  uint32_t status_ = 0;
  uint8_t valid_ = 1;
  uint32_t crc_ = 0;
  int64_t sequence_ = 0;
  uint32_t stream_type_ = 0;
  int64_t number_ = 0;
  uint32_t attributes_ = 0;
  BIN buffer_{0, nullptr};
  uint8_t hop_count_ = 0;
};

}  // namespace qvl
