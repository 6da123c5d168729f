// The channel information block: the wire form of QVL_CHANNEL_INFO that the channel server
// and a broadcaster exchange, in its current form (the _EX messages) and its older form,
// with the serialized media types inside it. Pure functions over bytes; integers are
// big-endian. Parsers never read past the span they are given and keep nothing of a block
// they refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "wire/body_reader.h"

namespace qvl::wire {

inline constexpr size_t kSerializedMediaTypeFixed = 68;
inline constexpr size_t kCurrentBlockFixed = 920;  // up to and including the media-type count
inline constexpr size_t kOlderBlockFixed = 724;
// bropt bit 29: the channel's streamer list follows the media types.
inline constexpr uint64_t kBroptStreamerList = 0x20000000;

enum class BlockForm { kCurrent, kOlder };

// The media types of a record, freed (array, records, format blocks) and reset to none.
void FreeMediaTypes(QVL_CHANNEL_INFO& record);

// A record that owns its media types; what the parsers hand out. A copy takes its own
// media types and, as the engine's copies do, leaves the host's head (reserved word and
// data buffer) empty; equality compares all but the head, media types by content.
class OwnedChannelInfo {
 public:
  OwnedChannelInfo() = default;
  ~OwnedChannelInfo() { FreeMediaTypes(record_); }
  OwnedChannelInfo(OwnedChannelInfo&& other) noexcept;
  OwnedChannelInfo& operator=(OwnedChannelInfo&& other) noexcept;
  // Throws std::bad_alloc when the media types cannot be copied.
  OwnedChannelInfo(const OwnedChannelInfo& other);
  OwnedChannelInfo& operator=(const OwnedChannelInfo& other);
  bool operator==(const OwnedChannelInfo& other) const;

  QVL_CHANNEL_INFO& get() { return record_; }
  const QVL_CHANNEL_INFO& get() const { return record_; }
  // Hands the record and its media types to the caller, leaving this one empty.
  QVL_CHANNEL_INFO Release();

 private:
  QVL_CHANNEL_INFO record_{};
};

// Deep copy of `source`'s media types into `target`, which must hold none: a new array, a
// new record per type (reserved word 0) and a new format block. A count with a null array
// or entry is refused (kResultInvalidArgument); on any failure `target` keeps none.
uint32_t CopyMediaTypes(const QVL_CHANNEL_INFO& source, QVL_CHANNEL_INFO& target);

// Appends one media type in its 68 + L byte form. The flag words go out with their value
// in the first byte, which is the byte every reader takes; the reserved word big-endian,
// as readers convert it.
void SerializeMediaType(const QVL_MEDIA_TYPE& type, BodyWriter& out);
// Appends the u32 count and the record's media types. A null array or entry is written
// as an all-zero media type, so the count always matches what follows.
void SerializeMediaTypeList(const QVL_CHANNEL_INFO& record, BodyWriter& out);

// Reads a media-type list (count, then the types) at the cursor into `record`, which must
// hold none, leaving the cursor right after the list. A count or format length that runs
// past the body gives kResultInvalidLength before anything is allocated for it; on any
// failure the record keeps no media types and the cursor does not move.
uint32_t DeserializeMediaType(BodyReader& cursor, QVL_CHANNEL_INFO& record);

// What a block carries besides the record: the streamer list that follows when bropt bit
// 29 is set. Absent when the bit is clear or the list is empty (the channel keeps its own).
struct ParsedBlock {
  OwnedChannelInfo info;
  std::optional<std::string> extension;
  size_t length = 0;  // bytes of the block read

  // The same record and extension, from blocks of any length.
  bool operator==(const ParsedBlock& other) const { return info == other.info && extension == other.extension; }
};

// Parses a whole block at the cursor. Fields the form does not carry stay zero; text
// fields that the record keeps terminated (uniqid, svctype, title, desc) lose a last byte
// that is not NUL. kResultInvalidLength for a body shorter than the fixed part, a
// media-type list or extension running past the body; the cursor moves only on success.
uint32_t ParseChannelInfoBlock(BodyReader& cursor, BlockForm form, ParsedBlock& out);

// Appends the block for `record`: the fields of the form, its media types and, when bropt
// bit 29 is set, the extension's length and bytes.
void WriteChannelInfoBlock(const QVL_CHANNEL_INFO& record, BlockForm form, std::string_view extension,
                           BodyWriter& out);

}  // namespace qvl::wire
