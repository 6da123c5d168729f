// The parameter file as the system-parameter task applies it. The first byte chooses the
// document: the bytes as they are, the bytes inside the root element, or a root whose
// children are keys with texts of every kind, chosen by byte pairs.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "settings/engine_settings.h"
#include "settings/system_parameters.h"

namespace {

const char* const kTexts[] = {"8", "", " -3 ", "8abc", "abc", "2147483647", "2147483648", "-2147483649",
                              "99999999999999999999", "+", "<!--c-->1", "<x>1</x>", "&amp;", "<![CDATA[5]]>"};

std::string Document(const uint8_t* data, size_t size) {
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: return rest;
    case 1: return "<QVL_PARAM>" + rest + "</QVL_PARAM>";
    default: break;
  }
  std::string children;
  for (size_t i = 1; i + 1 < size; i += 2) {
    const char* key = qvl::kSysParams[data[i] % qvl::kSysParamCount].key;
    children += std::string("<") + key + ">" + kTexts[data[i + 1] % std::size(kTexts)] + "</" + key + ">";
  }
  return "<QVL_PARAM>" + children + "</QVL_PARAM>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qvl::CQVLSettings settings;
  static qvl::CQVLSysParam params(settings);
  if (size == 0) return 0;
  std::string text = Document(data, size);
  params.SetDefault();
  // A refused file changes nothing.
  if (params.Parse(text) != 0) {
    for (int i = 0; i < qvl::kSysParamCount; ++i) {
      if (params.Get(i) != qvl::kSysParams[i].default_value) __builtin_trap();
    }
  }
  return 0;
}
