// The KEY=value field text of message bodies, read as the message handlers read it, and a
// value written into it and read back.
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/text_codec.h"
#include "wire/qvl_string.h"

namespace {

constexpr std::u16string_view kKeys[] = {u"FSEQ", u"LSEQ", u"DEPTH", u"NSERVING", u"ATTR", u"TITLE", u"DESC",
                                         u"PWD",  u"ID",   u"NICKNAME", u"PORT", u"BWUP", u"ISPINDEX", u"A"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const qvl::CQVLString fields(text);
  for (std::u16string_view key : kKeys) {
    std::string value;
    int64_t wide_number = 0;
    int32_t number = 0;
    if (fields.GetStringUTF8(key, &value) != 0 || fields.GetValue(key, &wide_number) != 0 ||
        fields.GetValue(key, &number) != 0) {
      __builtin_trap();
    }
    (void)qvl::UTF8ToWide(value);
  }

  // Whatever the text, a field appended to it with a fresh key reads back unchanged.
  qvl::CQVLString extended(text.find(';') == std::string::npos && text.find('\0') == std::string::npos ? text : "");
  const std::u16string value = qvl::UTF8ToWide(text);
  extended.SetValue(u"ZZFUZZ", value, false);
  std::string read;
  if (extended.GetStringUTF8(u"ZZFUZZ", &read) != 0) __builtin_trap();
  const std::u16string expected = value.substr(0, value.find(u'\0'));
  if (text.empty() || text.rfind("ZZFUZZ=", 0) != 0) {
    if (qvl::UTF8ToWide(read) != qvl::UTF8ToWide(qvl::WideToUTF8(expected))) __builtin_trap();
  }
  return 0;
}
