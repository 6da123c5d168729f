/*
 * Turns keys and values into one text and finds them in it again. Writers bring the key to UTF-8
 * and the value to URL-encoded or decimal text, then append to text_; readers scan the same text
 * from its start and decode or parse the piece found. Appending never replaces a field, so after
 * two writes of one key the readers still answer with the first. Writers return nothing, so a
 * refused argument shows only in the log.
 */
#include "wire/qvl_string.h"

#include <limits>

#include "settings/text_codec.h"
#include "wex/file_log.h"

namespace qvl {

int64_t LeadingNumber(std::string_view text, int64_t min, int64_t max) {
  size_t i = 0;
  bool negative = false;
  // The sign is stepped over only when there is one; a sign without digits gives 0.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Negative numbers are built downwards, since min may have no positive counterpart in int64_t.
    // The limit is tested by division before multiplying, so nothing overflows: with max
    // 2147483647 and value 214748364, digit 7 passes (2147483640 / 10 = 214748364), but digit 8
    // gives max.
    if (negative) {
      value = value < (min + digit) / 10 ? min : value * 10 - digit;
    } else {
      value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
  }
  return value;
}

void CQVLString::AppendField(std::string_view key, std::string_view value) {
  text_.reserve(text_.size() + key.size() + value.size() + 2);
  if (!text_.empty()) text_.push_back(';');
  text_.append(key);
  text_.push_back('=');
  text_.append(value);
}

void CQVLString::SetStringUTF8(std::string_view key, std::string_view utf8_value, bool value_required) {
  if (key.empty() || (value_required && utf8_value.empty())) {
    WEX_LOG_ERROR("error:invalid string(%s)", key.empty() ? "key" : "value");
    WEX_LOG_ERROR("error:invalid argument");
    return;
  }
  AppendField(key, URLEncodeA(utf8_value));
}

void CQVLString::SetValue(std::u16string_view key, std::u16string_view value, bool value_required) {
  if (key.empty() || (value_required && value.empty())) {
    WEX_LOG_ERROR("error:invalid string(%s)", key.empty() ? "key" : "value");
    WEX_LOG_ERROR("error:invalid argument");
    return;
  }
  // Written whole: a field cut at a fixed length could end inside a "%xx" escape.
  AppendField(WideToUTF8(key), EncodeString(value));
}

void CQVLString::SetValue(std::u16string_view key, int64_t value) {
  if (key.empty()) {
    WEX_LOG_ERROR("error:invalid string(%s)", "key");
    WEX_LOG_ERROR("error:invalid argument");
    return;
  }
  AppendField(WideToUTF8(key), std::to_string(value));
}

// The widened argument selects the int64_t overload; passing value as it is would call this
// overload again.
void CQVLString::SetValue(std::u16string_view key, int32_t value) { SetValue(key, int64_t{value}); }

void CQVLString::SetValue(std::u16string_view key, uint32_t value) { SetValue(key, int64_t{value}); }

bool CQVLString::FindRaw(std::u16string_view key, std::string_view& value) const {
  // With "=" in the prefix, key "ID" does not match a field "IDX=5".
  const std::string prefix = WideToUTF8(key) + "=";
  std::string_view rest(text_);
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view piece = rest.substr(0, end);
    if (piece.empty()) return false;
    if (piece.substr(0, prefix.size()) == prefix) {
      // A view into text_, valid only while text_ is unchanged.
      value = piece.substr(prefix.size());
      return true;
    }
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
  return false;
}

uint32_t CQVLString::GetStringUTF8(std::u16string_view key, std::string* out) const {
  if (key.empty() || out == nullptr) {
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  std::string_view raw;
  if (FindRaw(key, raw)) *out = URLDecodeA(raw);
  return 0;
}

uint32_t CQVLString::GetValue(std::u16string_view key, int64_t* out) const {
  if (key.empty() || out == nullptr) {
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  std::string_view raw;
  if (FindRaw(key, raw)) {
    *out = LeadingNumber(raw, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  }
  return 0;
}

// The 32-bit limits make the cast lossless: "3000000000" reads as 2147483647. A uint32_t field
// above that needs the int64_t reader.
uint32_t CQVLString::GetValue(std::u16string_view key, int32_t* out) const {
  if (key.empty() || out == nullptr) {
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  std::string_view raw;
  if (FindRaw(key, raw)) {
    *out = static_cast<int32_t>(
        LeadingNumber(raw, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  }
  return 0;
}

}  // namespace qvl
