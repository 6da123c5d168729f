// The XML reader over any document: the manager widens a decoded file byte by byte
// before it loads it, and so does this. The first byte picks the parse options.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xml/xml_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  XmlParseInfo info;
  info.trimValue = data[0] & 1;
  info.convertEntities = data[0] & 2;
  info.forceParse = data[0] & 4;
  info.escapeChar = (data[0] & 8) ? 0 : L'\\';
  const std::wstring text(data + 1, data + size);
  XmlNode root;
  const wchar_t* end = root.Load(text.c_str(), &info);
  if (end && (end < text.c_str() || end > text.c_str() + text.size())) __builtin_trap();
  if (info.errorOccurred && info.errorPosition &&
      (info.errorPosition < text.c_str() || info.errorPosition > text.c_str() + text.size())) {
    __builtin_trap();
  }
  return 0;
}
