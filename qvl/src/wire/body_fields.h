// One field list for both directions of a body. A body's `Fields(io, body)` names its
// fields once, in wire order; run with a FieldReader it parses, run with a FieldWriter it
// encodes, so the two cannot drift apart. The forms, byte order and bounds are those of
// BodyReader and BodyWriter.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "result_codes.h"
#include "wire/body_reader.h"

namespace qvl {

// The record a field list takes: `Record` when it is read into, const when written.
template <typename Body, typename Record>
concept BodyRef = std::same_as<std::remove_const_t<Body>, Record>;

// Reads fields at the bounds-checked reader. The first field that does not fit fails the
// whole list, and nothing after it is read.
class FieldReader {
 public:
  explicit FieldReader(BodyReader& reader) : reader_(reader) {}

  bool ok() const { return ok_; }

  void U8(uint8_t& value) { ok_ = ok_ && reader_.U8(value); }
  void U16(uint16_t& value) { ok_ = ok_ && reader_.U16(value); }
  void U32(uint32_t& value) { ok_ = ok_ && reader_.U32(value); }
  void U64(uint64_t& value) { ok_ = ok_ && reader_.U64(value); }
  void U64(int64_t& value) {
    uint64_t bits = 0;
    U64(bits);
    value = static_cast<int64_t>(bits);
  }
  // A zero-padded text field of `width` bytes.
  void Text(std::string& text, size_t width) { ok_ = ok_ && reader_.Text(width, text); }
  void Password(std::string& password) { Text(password, kPasswordField); }
  // A 32-bit length, then that many bytes.
  void LengthPrefixed(std::string& bytes) {
    uint32_t length = 0;
    U32(length);
    ok_ = ok_ && reader_.Bytes(length, bytes);
  }
  // Reserved bytes: zero when written, passed over when read.
  void Zero(size_t width) {
    std::span<const uint8_t> passed;
    ok_ = ok_ && reader_.Bytes(width, passed);
  }

 private:
  BodyReader& reader_;
  bool ok_ = true;
};

// Appends the same fields through the body writer.
class FieldWriter {
 public:
  explicit FieldWriter(BodyWriter& writer) : writer_(writer) {}

  void U8(uint8_t value) { writer_.U8(value); }
  void U16(uint16_t value) { writer_.U16(value); }
  void U32(uint32_t value) { writer_.U32(value); }
  void U64(uint64_t value) { writer_.U64(value); }
  void Text(std::string_view text, size_t width) { writer_.Text(text, width); }
  // At most 11 bytes of the password go out.
  void Password(std::string_view password) { writer_.Text(password.substr(0, kPasswordBytes), kPasswordField); }
  void LengthPrefixed(std::string_view bytes) {
    writer_.U32(static_cast<uint32_t>(bytes.size()));
    writer_.Bytes(bytes);
  }
  void Zero(size_t width) { writer_.Text({}, width); }

 private:
  BodyWriter& writer_;
};

// Reads a field list into `out`, which is set only when every field was there.
template <typename Record>
bool ReadFields(BodyReader& reader, Record& out) {
  Record read;
  FieldReader io(reader);
  Fields(io, read);
  if (!io.ok()) return false;
  out = std::move(read);
  return true;
}

template <typename Record>
void WriteFields(const Record& in, BodyWriter& out) {
  FieldWriter io(out);
  Fields(io, in);
}

// A body that is its field list and nothing more: its parse and encode are these.
template <typename Body>
concept FieldListBody = requires(FieldReader& reader, FieldWriter& writer, Body& read, const Body& written) {
  Fields(reader, read);
  Fields(writer, written);
};

// kResultInvalidLength for a body shorter than its fields; bytes after them are ignored.
template <FieldListBody Body>
uint32_t ParseBody(std::span<const uint8_t> body, Body& out) {
  BodyReader reader(body);
  return ReadFields(reader, out) ? kResultOk : kResultInvalidLength;
}

template <FieldListBody Body>
void EncodeBody(const Body& in, BodyWriter& out) {
  WriteFields(in, out);
}

}  // namespace qvl
