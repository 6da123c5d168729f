// CQVLString: the field text inside several message bodies, KEY=value fields joined by ";".
// Text values travel as URL-encoded UTF-8, numbers as decimal text, so no value holds ";" or
// "=". Builders append fields and copy text() into the body; handlers wrap the body's text
// and look fields up by key. Pure: no I/O, owns its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result_codes.h"

namespace qvl {

// The leading "[+-]digits" of `text`, saturated to [min, max]; 0 without digits.
int64_t LeadingNumber(std::string_view text, int64_t min, int64_t max);

class CQVLString {
 public:
  CQVLString() = default;
  explicit CQVLString(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // Writers append one field (";" first unless the text is empty). A refused argument
  // (an empty key; an empty value where one is required) appends nothing.
  // The key must be non-empty, and so must the value unless `value_required` is false.
  void SetStringUTF8(std::string_view key, std::string_view utf8_value, bool value_required = true);
  void SetValue(std::u16string_view key, std::u16string_view value, bool value_required);
  void SetValue(std::u16string_view key, int64_t value);
  void SetValue(std::u16string_view key, int32_t value);
  void SetValue(std::u16string_view key, uint32_t value);

  // Readers look for the first field whose piece begins with "KEY=" (byte for byte), walking
  // the ";" pieces until the first empty one. A missing key leaves `out` as it was: callers
  // preset their defaults. Answers 0, or kResultInvalidArgument for an empty key or null `out`.
  uint32_t GetStringUTF8(std::u16string_view key, std::string* out) const;  // the decoded bytes
  // The leading decimal number (optional sign), 0 without digits; saturated to the type.
  uint32_t GetValue(std::u16string_view key, int64_t* out) const;
  uint32_t GetValue(std::u16string_view key, int32_t* out) const;
  // Whether the readers would find a field named `key`.
  bool Has(std::u16string_view key) const {
    std::string_view value;
    return FindRaw(key, value);
  }

 private:
  void AppendField(std::string_view key, std::string_view value);
  // The raw value of the first field named `key`, or false when there is none.
  bool FindRaw(std::u16string_view key, std::string_view& value) const;

  std::string text_;
};

}  // namespace qvl
