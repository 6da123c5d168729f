// CQVLCmd: the channel parameter string, the "&"-joined key=value text in which a
// broadcasting host describes the channel it wants created, read into and written from the
// fixed record QVL_CHANNEL_PARAM. Pure: no I/O besides log lines; secrets (the
// authentication data and both passwords) are logged by name only.
//
// The key texts below are shared with the channel command text (channel_command.h), which
// follows the same rules with its own record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "qvl/peloqvl.h"

namespace qvl {

namespace key_text {

// Calls `visit(key, value)` for every non-empty "&"-separated piece of `text`; `key` runs
// up to and including the first "=" (empty when the piece has none), `value` is the rest.
// A key given with its "=" is found this way exactly when the piece begins with it, since
// no key holds a second "=".
template <typename Visit>
void ForEachPiece(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const size_t end = text.find('&');
    const std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      visit(std::string_view(), piece);
    } else {
      visit(piece.substr(0, equals + 1), piece.substr(equals + 1));
    }
  }
}

// The decimal number at the start of the value's first 23 characters (leading blanks and a
// sign allowed, 0 without digits), saturated to [min, max].
int64_t ReadNumber(std::string_view value, int64_t min, int64_t max);
inline int32_t ReadInt32(std::string_view value) {
  return static_cast<int32_t>(ReadNumber(value, INT32_MIN, INT32_MAX));
}
inline int64_t ReadInt64(std::string_view value) { return ReadNumber(value, INT64_MIN, INT64_MAX); }

// Stores at most `max_bytes` of `value` in `field` and ends it with a zero byte (the field
// holds at least max_bytes + 1 bytes).
void StoreText(std::string_view value, char* field, size_t max_bytes);
// The percent-decoded value ("%" and two hex digits one byte, "+" a space), stored as above.
void StoreDecodedText(std::string_view value, char* field, size_t max_bytes);
// The text of a zero-terminated field of `width` bytes (never read beyond it).
std::string_view FieldText(const char* field, size_t width);
// The value as written: percent-encoded, so that it holds no "&", "=", "|", "%" or "+" of
// its own.
std::string EncodeValue(std::string_view value);

// The field of type T at `offset` in a record (const when the record is).
template <typename T, typename Record>
auto& FieldAt(Record& record, size_t offset) {
  constexpr bool kConst = std::is_const_v<Record>;
  using Byte = std::conditional_t<kConst, const char, char>;
  using Field = std::conditional_t<kConst, const T, T>;
  return *reinterpret_cast<Field*>(reinterpret_cast<Byte*>(&record) + offset);
}

}  // namespace key_text

class CQVLCmd {
 public:
  // Every field to its default; text fields only lose their first byte; the parent and
  // root ids, which no key sets, are left as they are.
  static void ResetParam(QVL_CHANNEL_PARAM& param);
  // Resets `param`, then applies every piece of `text` that begins with a key (compared
  // byte for byte, "=" included); a key given twice takes its last value. Decoded texts are
  // decoded whole and then cut to their field; numbers read as ReadNumber does, the port
  // keeps its low 16 bits. Answers 0.
  static uint32_t ParseParam(std::string_view text, QVL_CHANNEL_PARAM& param);
  // The text that ParseParam reads back into the same record: every key in table order,
  // texts percent-encoded, except the IPv4 text, which is written as it is (and left empty
  // when it holds an "&").
  static std::string MakeParam(const QVL_CHANNEL_PARAM& param);
};

}  // namespace qvl
