/*
 * Moves a channel's description block between the QVL_CHANNEL_INFO record and the wire, and
 * manages the heap-allocated media type list the record points to. Lists come from the C allocator
 * and are built inside a MediaTypeList, which frees them unless they are moved into a record at
 * the end, so FreeMediaTypes can release any of them. The parsers read through a copy of the
 * caller's cursor and set cursor and output together as the last step. Current and older forms
 * differ in their leading fields and share the tail from resH on.
 */
#include "wire/channel_info_block.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace qvl::wire {

// Null slots are skipped, so a partly filled list can be released as well. Each type and its
// format buffer must be separate allocations from malloc or calloc.
void FreeMediaTypes(QVL_CHANNEL_INFO& record) {
  if (record.mediaTypes != nullptr) {
    for (uint32_t i = 0; i < record.mediaTypeCount; ++i) {
      QVL_MEDIA_TYPE* type = record.mediaTypes[i];
      if (type == nullptr) continue;
      std::free(type->format);
      std::free(type);
    }
    std::free(record.mediaTypes);
  }
  // With pointer and count reset, a second call on the same record does nothing.
  record.mediaTypes = nullptr;
  record.mediaTypeCount = 0;
}

// Release empties `other`, so the list has one owner at any time.
OwnedChannelInfo::OwnedChannelInfo(OwnedChannelInfo&& other) noexcept : record_(other.Release()) {}

OwnedChannelInfo& OwnedChannelInfo::operator=(OwnedChannelInfo&& other) noexcept {
  // Without this test a self-move would free the very list it should keep.
  if (this != &other) {
    FreeMediaTypes(record_);
    record_ = other.Release();
  }
  return *this;
}

// The list is handed over, not copied: the caller must free it, with FreeMediaTypes for instance.
// The whole record is reset, texts and numbers included.
QVL_CHANNEL_INFO OwnedChannelInfo::Release() {
  QVL_CHANNEL_INFO out = record_;
  record_ = QVL_CHANNEL_INFO{};
  return out;
}

namespace {

// A list under construction: freed on every early return unless kept.
struct MediaTypeList {
  QVL_MEDIA_TYPE** types = nullptr;
  uint32_t count = 0;
  // Wraps the pair in a temporary record so that one routine does all the freeing. After MoveInto
  // the pointer is null and nothing happens.
  ~MediaTypeList() {
    QVL_CHANNEL_INFO owner{};
    owner.mediaTypes = types;
    owner.mediaTypeCount = count;
    FreeMediaTypes(owner);
  }
  // calloc leaves every slot null, which lets the destructor run after only some are filled. Zero
  // entries succeed with a null array. Call it once per list, since a second array would replace
  // the first without freeing it.
  bool Allocate(uint32_t wanted) {
    if (wanted == 0) return true;
    types = static_cast<QVL_MEDIA_TYPE**>(std::calloc(wanted, sizeof(QVL_MEDIA_TYPE*)));
    if (types == nullptr) return false;
    count = wanted;
    return true;
  }
  // Overwrites the record's pointer without freeing what it held, so the record must not own a
  // list at this point.
  void MoveInto(QVL_CHANNEL_INFO& record) {
    record.mediaTypes = std::exchange(types, nullptr);
    record.mediaTypeCount = std::exchange(count, 0);
  }
};

// Zeroed memory means a null format and a zero length, so a new type can be freed at once if a
// later step fails.
QVL_MEDIA_TYPE* NewMediaType() { return static_cast<QVL_MEDIA_TYPE*>(std::calloc(1, sizeof(QVL_MEDIA_TYPE))); }

// `bytes` must hold at least 16 bytes; the length is not checked here.
void CopyGuid(QVL_GUID& target, std::span<const uint8_t> bytes) { std::memcpy(&target, bytes.data(), 16); }

// A GUID travels as its 16 bytes in memory order.
std::span<const uint8_t> GuidBytes(const QVL_GUID& guid) {
  // The view covers the whole object, so the assertion makes sure that no padding goes onto the
  // wire.
  static_assert(sizeof(QVL_GUID) == 16);
  return {reinterpret_cast<const uint8_t*>(&guid), sizeof guid};
}

// A fixed-width field taken as the wire has it.
void ReadRaw(BodyReader& reader, char* field, size_t width) {
  // If the bytes are not there the field keeps its contents. ParseChannelInfoBlock checks the
  // fixed size beforehand, so its reads succeed.
  std::span<const uint8_t> bytes;
  if (reader.Bytes(width, bytes)) std::memcpy(field, bytes.data(), width);
}

// A fixed-width field written as the record holds it.
void WriteRaw(BodyWriter& writer, const char* field, size_t width) { writer.Bytes(std::string_view(field, width)); }

bool SameGuid(const QVL_GUID& a, const QVL_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares all N bytes, also those behind a terminating zero: two fields with the same text but
// different bytes after it are unequal.
template <size_t N>
bool SameField(const char (&a)[N], const char (&b)[N]) {
  return std::memcmp(a, b, N) == 0;
}

bool SameMediaType(const QVL_MEDIA_TYPE* a, const QVL_MEDIA_TYPE* b) {
  // If either pointer is null, the entries are equal only when both are.
  if (a == nullptr || b == nullptr) return a == b;
  if (!SameGuid(a->majorType, b->majorType) || !SameGuid(a->subType, b->subType) ||
      a->fixedSizeSamples != b->fixedSizeSamples || a->temporalCompression != b->temporalCompression ||
      a->sampleSize != b->sampleSize || !SameGuid(a->formatType, b->formatType) || a->reserved != b->reserved ||
      a->formatLength != b->formatLength || (a->format == nullptr) != (b->format == nullptr)) {
    return false;
  }
  // By now the lengths are equal and both formats are null or both are not, so one side's pointer
  // and length serve for both.
  return a->format == nullptr || a->formatLength == 0 || std::memcmp(a->format, b->format, a->formatLength) == 0;
}

}  // namespace

OwnedChannelInfo::OwnedChannelInfo(const OwnedChannelInfo& other) : record_(other.record_) {
  // The member copy above took the source's pointers along. They are dropped here because the copy
  // must not share them; the media types are then cloned, while `data`, `dataSize` and `reserved`
  // stay cleared.
  record_.reserved = 0;
  record_.dataSize = 0;
  record_.data = nullptr;
  record_.mediaTypes = nullptr;
  record_.mediaTypeCount = 0;
  const QVL_CHANNEL_INFO& source = other.record_;
  MediaTypeList list;
  // A record with a count but no array is copied as an empty list.
  if (!list.Allocate(source.mediaTypes != nullptr ? source.mediaTypeCount : 0)) throw std::bad_alloc();
  for (uint32_t i = 0; i < list.count; ++i) {
    const QVL_MEDIA_TYPE* from = source.mediaTypes[i];
    // A null entry stays null in the copy, so positions and count are kept.
    if (from == nullptr) continue;
    QVL_MEDIA_TYPE* copy = NewMediaType();
    if (copy == nullptr) throw std::bad_alloc();
    *copy = *from;
    // The struct copy brought the source's format pointer. It must be cleared before the type
    // enters the list, or a failed allocation would make the list free the source's buffer.
    copy->format = nullptr;
    list.types[i] = copy;
    if (from->format != nullptr && from->formatLength != 0) {
      copy->format = static_cast<uint8_t*>(std::malloc(from->formatLength));
      if (copy->format == nullptr) throw std::bad_alloc();
      std::memcpy(copy->format, from->format, from->formatLength);
    }
  }
  list.MoveInto(record_);
}

OwnedChannelInfo& OwnedChannelInfo::operator=(const OwnedChannelInfo& other) {
  // The copy is finished before the move assignment frees the old list, so a bad_alloc leaves this
  // object unchanged.
  if (this != &other) *this = OwnedChannelInfo(other);
  return *this;
}

// `data`, `dataSize` and `reserved`, which a copy drops, are not compared.
bool OwnedChannelInfo::operator==(const OwnedChannelInfo& other) const {
  const QVL_CHANNEL_INFO& a = record_;
  const QVL_CHANNEL_INFO& b = other.record_;
  if (std::memcmp(a.reservedTail, b.reservedTail, sizeof a.reservedTail) != 0 || !SameField(a.pwd, b.pwd) ||
      a.playlist != b.playlist || !SameField(a.uniqid, b.uniqid) || !SameField(a.svctype, b.svctype) ||
      !SameField(a.reservedText1, b.reservedText1) || !SameField(a.reservedText2, b.reservedText2) ||
      !SameField(a.reservedText3, b.reservedText3) || a.bropt != b.bropt || a.cat != b.cat || a.maxVw != b.maxVw ||
      a.maxWarning != b.maxWarning || !SameField(a.title, b.title) || !SameField(a.desc, b.desc) ||
      a.profileID != b.profileID || a.device != b.device || a.resH != b.resH || a.resV != b.resV || a.qV != b.qV ||
      a.fps != b.fps || a.sound != b.sound || a.freq != b.freq || a.qA != b.qA ||
      a.mediaTypeCount != b.mediaTypeCount || (a.mediaTypes == nullptr) != (b.mediaTypes == nullptr)) {
    return false;
  }
  // Counts match here and both arrays are null or both are not. The null test covers a record that
  // has a count without an array.
  for (uint32_t i = 0; a.mediaTypes != nullptr && i < a.mediaTypeCount; ++i) {
    if (!SameMediaType(a.mediaTypes[i], b.mediaTypes[i])) return false;
  }
  return true;
}

// Stricter than the copy constructor: it reports errors as codes, refuses null entries and clears
// each type's reserved word. `target` changes only on success.
uint32_t CopyMediaTypes(const QVL_CHANNEL_INFO& source, QVL_CHANNEL_INFO& target) {
  // MoveInto would overwrite a list already in the target and leak it.
  if (target.mediaTypeCount != 0 || target.mediaTypes != nullptr) return kResultInvalidArgument;
  if (source.mediaTypeCount != 0 && source.mediaTypes == nullptr) return kResultInvalidArgument;
  MediaTypeList list;
  if (!list.Allocate(source.mediaTypeCount)) return kResultNoMemory;
  for (uint32_t i = 0; i < source.mediaTypeCount; ++i) {
    const QVL_MEDIA_TYPE* from = source.mediaTypes[i];
    // Entries copied before a bad one are freed by the list's destructor on return.
    if (from == nullptr || (from->formatLength != 0 && from->format == nullptr)) return kResultInvalidArgument;
    QVL_MEDIA_TYPE* copy = NewMediaType();
    if (copy == nullptr) return kResultNoMemory;
    *copy = *from;
    copy->reserved = 0;
    copy->format = nullptr;
    list.types[i] = copy;
    // A type of format length 0 keeps a null format, even if the source pointer is set.
    if (from->formatLength != 0) {
      copy->format = static_cast<uint8_t*>(std::malloc(from->formatLength));
      if (copy->format == nullptr) {
        copy->formatLength = 0;
        return kResultNoMemory;
      }
      std::memcpy(copy->format, from->format, from->formatLength);
    }
  }
  list.MoveInto(target);
  return 0;
}

// Writes 16+16+4+4+4+16+4+4 = 68 fixed bytes, then the format. DeserializeMediaType reads the same
// order.
void SerializeMediaType(const QVL_MEDIA_TYPE& type, BodyWriter& writer) {
  writer.Bytes(GuidBytes(type.majorType));
  writer.Bytes(GuidBytes(type.subType));
  // Flags go out low byte first, the other numbers high byte first: a flag of 1 is 01 00 00 00, a
  // sample size of 1 is 00 00 00 01. The reader relies on this, as it takes the first byte.
  for (uint32_t flag : {type.fixedSizeSamples, type.temporalCompression}) {
    for (int shift = 0; shift < 32; shift += 8) writer.U8(static_cast<uint8_t>(flag >> shift));
  }
  writer.U32(type.sampleSize);
  writer.Bytes(GuidBytes(type.formatType));
  writer.U32(type.reserved);
  // Without a buffer the length is sent as 0 whatever formatLength says, so the length on the wire
  // matches the bytes that follow.
  const uint32_t length = type.format != nullptr ? type.formatLength : 0;
  writer.U32(length);
  writer.Bytes(std::span<const uint8_t>(type.format, length));
}

void SerializeMediaTypeList(const QVL_CHANNEL_INFO& record, BodyWriter& out) {
  out.U32(record.mediaTypeCount);
  static const QVL_MEDIA_TYPE kEmpty{};
  for (uint32_t i = 0; i < record.mediaTypeCount; ++i) {
    // The count is already written, so a missing array or entry must still fill its place; it goes
    // out as an all-zero type of 68 bytes.
    const QVL_MEDIA_TYPE* type = record.mediaTypes != nullptr ? record.mediaTypes[i] : nullptr;
    SerializeMediaType(type != nullptr ? *type : kEmpty, out);
  }
}

// Reads the count and that many types into a record that must not hold a list yet. On an error
// neither `cursor` nor `record` has changed.
uint32_t DeserializeMediaType(BodyReader& cursor, QVL_CHANNEL_INFO& record) {
  if (record.mediaTypeCount != 0 || record.mediaTypes != nullptr) return kResultInvalidArgument;
  BodyReader reader = cursor;
  uint32_t count = 0;
  if (!reader.U32(count)) return kResultInvalidLength;
  // Every type takes at least its fixed part: a count the body cannot hold is refused
  // before the array is allocated.
  if (uint64_t{count} * kSerializedMediaTypeFixed > reader.remaining()) return kResultInvalidLength;
  MediaTypeList list;
  if (!list.Allocate(count)) return kResultNoMemory;
  for (uint32_t i = 0; i < count; ++i) {
    std::span<const uint8_t> fixed;
    // Can fail in spite of the check above, which leaves out the format bytes. Two types need 136
    // bytes, so 140 pass, but a first format of 10 bytes leaves 62 for the second type.
    if (!reader.Bytes(kSerializedMediaTypeFixed, fixed)) return kResultInvalidLength;
    // The reads from `field` add up to the 68 bytes of the fixed part, so their results are not
    // checked.
    BodyReader field(fixed);
    QVL_MEDIA_TYPE* type = NewMediaType();
    if (type == nullptr) return kResultNoMemory;
    // Stored before the next step that can fail, so that the list frees it.
    list.types[i] = type;
    std::span<const uint8_t> bytes;
    uint32_t word = 0;
    field.Bytes(16, bytes);
    CopyGuid(type->majorType, bytes);
    field.Bytes(16, bytes);
    CopyGuid(type->subType, bytes);
    // Only the first byte of each flag word counts.
    field.Bytes(4, bytes);
    type->fixedSizeSamples = bytes[0];
    field.Bytes(4, bytes);
    type->temporalCompression = bytes[0];
    field.U32(type->sampleSize);
    field.Bytes(16, bytes);
    CopyGuid(type->formatType, bytes);
    field.U32(type->reserved);
    field.U32(word);
    std::span<const uint8_t> format;
    // The format follows the fixed part in the body, so it comes from `reader`, not from `field`.
    if (!reader.Bytes(word, format)) return kResultInvalidLength;
    if (word != 0) {
      type->format = static_cast<uint8_t*>(std::malloc(word));
      if (type->format == nullptr) return kResultNoMemory;
      std::memcpy(type->format, format.data(), word);
      // Set only once the buffer is filled, so a nonzero length means there is a format to read.
      type->formatLength = word;
    }
  }
  // Nothing can fail from here on, so record and cursor move forward together.
  list.MoveInto(record);
  cursor = reader;
  return 0;
}

namespace {

// A text field the record keeps terminated: the wire's bytes, the last one forced to 0.
void ReadTerminated(BodyReader& cursor, char* field, size_t width) {
  // A text that fills the whole field loses its last byte to the terminator.
  ReadRaw(cursor, field, width);
  field[width - 1] = '\0';
}

// The record is packed: its numbers are read through a local, never bound by reference.
uint16_t ReadU16(BodyReader& reader) {
  uint16_t value = 0;
  reader.U16(value);
  return value;
}

uint32_t ReadU32(BodyReader& reader) {
  uint32_t value = 0;
  reader.U32(value);
  return value;
}

}  // namespace

// Reads the leading fields of the form, the shared tail, the media types and, if the options ask
// for it, the extension. `out` and `cursor` are set only after all of them were read.
uint32_t ParseChannelInfoBlock(BodyReader& cursor, BlockForm form, ParsedBlock& out) {
  BodyReader reader = cursor;
  const size_t start = reader.position();
  // Once this many bytes are known to be there, the field reads below need no checks of their own;
  // only the variable parts can still fail.
  const size_t fixed = form == BlockForm::kCurrent ? kCurrentBlockFixed : kOlderBlockFixed;
  // The fixed part includes the media-type count, which the list reader takes.
  if (reader.remaining() < fixed) return kResultInvalidLength;
  OwnedChannelInfo parsed;
  QVL_CHANNEL_INFO& info = parsed.get();
  // The order in both branches is the wire order and must be changed together with
  // WriteChannelInfoBlock.
  if (form == BlockForm::kCurrent) {
    ReadTerminated(reader, info.uniqid, sizeof info.uniqid);
    ReadTerminated(reader, info.svctype, sizeof info.svctype);
    // These three keep their bytes unchanged and may lack a terminating zero, unlike the texts
    // around them.
    ReadRaw(reader, info.reservedText1, sizeof info.reservedText1);
    ReadRaw(reader, info.reservedText2, sizeof info.reservedText2);
    ReadRaw(reader, info.reservedText3, sizeof info.reservedText3);
    reader.U64(info.bropt);
    info.cat = ReadU16(reader);
    info.maxVw = ReadU16(reader);
    ReadTerminated(reader, info.title, sizeof info.title);
    ReadTerminated(reader, info.desc, sizeof info.desc);
    info.profileID = ReadU32(reader);
  } else {
    // Options and profile are narrower in this form, 32 and 8 bits, and are widened through
    // locals. `device` and `maxWarning` are read only here; the current form leaves them zero.
    uint32_t bropt = 0;
    uint8_t profile = 0;
    reader.U32(bropt);
    info.bropt = bropt;
    info.cat = ReadU16(reader);
    info.maxVw = ReadU16(reader);
    info.device = ReadU16(reader);
    reader.U8(profile);
    info.profileID = profile;
    reader.U8(info.maxWarning);
    ReadTerminated(reader, info.title, sizeof info.title);
    ReadTerminated(reader, info.desc, sizeof info.desc);
  }
  info.resH = ReadU16(reader);
  info.resV = ReadU16(reader);
  info.qV = ReadU16(reader);
  info.fps = ReadU16(reader);
  reader.U8(info.sound);
  reader.U8(info.freq);
  info.qA = ReadU16(reader);
  // The list reader demands a record without a list, which the fresh `parsed` is.
  if (uint32_t result = DeserializeMediaType(reader, info); result != 0) return result;
  std::optional<std::string> extension;
  // The option bit alone decides whether a length and extension follow, so it has to be read
  // before this point.
  if ((info.bropt & kBroptStreamerList) != 0) {
    uint32_t length = 0;
    std::span<const uint8_t> bytes;
    if (!reader.U32(length) || !reader.Bytes(length, bytes)) return kResultInvalidLength;
    // A length of 0 leaves the extension unset, the counterpart of writing a missing one as empty.
    if (length != 0) extension.emplace(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  out.info = std::move(parsed);
  out.extension = std::move(extension);
  // Counts the whole block, with its media types and extension.
  out.length = reader.position() - start;
  cursor = reader;
  return 0;
}

// Writes text fields at full width as the record holds them; forcing the last byte to zero is left
// to the reader.
void WriteChannelInfoBlock(const QVL_CHANNEL_INFO& info, BlockForm form, std::string_view extension,
                           BodyWriter& writer) {
  if (form == BlockForm::kCurrent) {
    WriteRaw(writer, info.uniqid, sizeof info.uniqid);
    WriteRaw(writer, info.svctype, sizeof info.svctype);
    WriteRaw(writer, info.reservedText1, sizeof info.reservedText1);
    WriteRaw(writer, info.reservedText2, sizeof info.reservedText2);
    WriteRaw(writer, info.reservedText3, sizeof info.reservedText3);
    writer.U64(info.bropt);
    writer.U16(info.cat);
    writer.U16(info.maxVw);
    WriteRaw(writer, info.title, sizeof info.title);
    WriteRaw(writer, info.desc, sizeof info.desc);
    writer.U32(info.profileID);
  } else {
    // Only the low 32 bits of the options fit this form.
    writer.U32(static_cast<uint32_t>(info.bropt));
    writer.U16(info.cat);
    writer.U16(info.maxVw);
    writer.U16(info.device);
    // Only the low byte is sent: a profile of 300 arrives as 44.
    writer.U8(static_cast<uint8_t>(info.profileID));
    writer.U8(info.maxWarning);
    WriteRaw(writer, info.title, sizeof info.title);
    WriteRaw(writer, info.desc, sizeof info.desc);
  }
  writer.U16(info.resH);
  writer.U16(info.resV);
  writer.U16(info.qV);
  writer.U16(info.fps);
  writer.U8(info.sound);
  writer.U8(info.freq);
  writer.U16(info.qA);
  SerializeMediaTypeList(info, writer);
  // Tests the same bit as the parser. With it set, an empty extension still sends its zero length,
  // which the parser expects; without it, an extension passed in is left out.
  if ((info.bropt & kBroptStreamerList) != 0) {
    writer.U32(static_cast<uint32_t>(extension.size()));
    writer.Bytes(extension);
  }
}

}  // namespace qvl::wire
