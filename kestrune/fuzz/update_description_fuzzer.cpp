// The release description as the update check reads it: the signed message (here with
// no pinned certificate, so only its parsing is reached), the decoding, and the reading
// of the decoded text. The first byte picks the stage the rest enters at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/update_description.h"
#include "update/update_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::wstring> text;
  switch (data[0] % 3) {
    case 0:
      if (OpenSignedDescription(rest, "") || OpenPinnedMessage(rest, "")) __builtin_trap();
      return 0;
    case 1:
      text = DecodeDescription(rest, kBuiltInScrambleTable);
      break;
    default:
      text = std::wstring(data + 1, data + size);
      break;
  }
  if (!text) return 0;
  const std::optional<Description> description = ParseDescription(*text);
  if (!description) return 0;
  FileVersionOf(*description, L"kestrune");
  DescriptionNumber(description->major);
  DescriptionNumber(description->minor);
  return 0;
}
